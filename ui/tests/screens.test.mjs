// The two screens as the page draws them from a snapshot: tables of snapshots in, texts out.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, fake, snapshot, text_of, texts_of, with_open_page } from './harness.mjs';

const env = browser_for_file();

// Opens the page on one snapshot and hands it to `check`.
function with_page(status, check, options = {}) {
    return with_open_page(env, { status, ...options }, check);
}

const counts = (c) => ({ queued: 0, uploading: 0, uploaded: 0, failed: 0, skipped: 0, rejected: 0, ...c });

describe('progress card', () => {
    const cases = [
        {
            name: 'pending photos with a session count: big number, text and a rounded percent',
            status: { counts: counts({ queued: 925, uploading: 3 }), session_uploaded: 312 },
            big: '928', text: 'photos to upload', bar: 'width:25%',
        },
        {
            name: 'one pending photo',
            status: { counts: counts({ queued: 1 }) },
            big: '1', text: 'photo to upload', bar: 'width:0%',
        },
        {
            name: 'one pending photo while paused',
            status: { counts: counts({ uploading: 1 }), session_uploaded: 3, paused: true },
            big: '1', text: 'photo to upload (paused)', bar: 'width:75%',
        },
        {
            name: 'a half rounds upwards',
            status: { counts: counts({ queued: 7 }), session_uploaded: 1 },
            big: '7', text: 'photos to upload', bar: 'width:13%', // 12.5
        },
        {
            name: 'nothing pending, nothing uploaded',
            status: {},
            big: 'Up to date', text: '', bar: null,
        },
        {
            name: 'nothing pending, some uploaded this session',
            status: { session_uploaded: 5 },
            big: '5', text: 'uploaded this session', bar: null,
        },
        {
            name: 'large counts in Indian grouping',
            status: { counts: counts({ queued: 1234567 }), session_uploaded: 123456 },
            big: '12,34,567', text: 'photos to upload', bar: 'width:9%',
        },
    ];
    for (const c of cases) {
        it(c.name, () =>
            with_page(snapshot(c.status), async (page) => {
                assert.equal(await text_of(page, '.summary b'), c.big);
                assert.equal(await text_of(page, '.summary span.muted'), c.text);
                const bars = await page.locator('.bar i').evaluateAll((els) => els.map((e) => e.getAttribute('style')));
                assert.deepEqual(bars, c.bar === null ? [] : [c.bar]);
            }),
        );
    }

    // Whatever notice the status carries is shown: the program leaves out what has nothing to say.
    // An unreadable folder or a full disk matters most when nothing is pending at all.
    const active = snapshot().connections[0];
    const unreadable = 'Can’t read /home/ana/Shoot (Permission denied): photos there aren’t uploaded.';
    const notice_cases = [
        { name: 'pending photos', status: { counts: counts({ queued: 2 }) }, notice: 'Can’t reach Zorbets & co' },
        {
            name: 'a turned-off link with nothing pending',
            status: { connections: [active, { ...active, event_code: 'b', active: false }] },
            notice: 'Can’t reach Zorbets & co',
        },
        { name: 'nothing pending and every link active', status: {}, notice: unreadable },
        { name: 'nothing pending, some uploaded this session', status: { session_uploaded: 4 }, notice: unreadable },
        { name: 'an empty notice with pending photos', status: { counts: counts({ queued: 2 }) }, notice: '' },
    ];
    for (const c of notice_cases) {
        it(`notice ${c.notice ? 'shown' : 'absent'} with ${c.name}`, () =>
            with_page(snapshot({ notice: c.notice, ...c.status }), async (page) => {
                assert.deepEqual(await texts_of(page, '.notice'), c.notice ? [c.notice] : []);
            }),
        );
    }

    // A failed or refused file's message may be cut in a narrow window: its whole text is the tooltip.
    it('recent files: name, title, label, error, its tooltip and status class', () => {
        const recent = [
            ['/p/a.jpg', 'queued', 'Timed out', 'Waiting to retry', 'small s-queued', ''],
            ['/p/b.jpg', 'queued', '', 'Waiting', 'small s-queued', ''],
            ['C:\\Shoots\\c.jpg', 'uploading', '', 'Uploading…', 'small s-uploading', ''],
            ['/p/d.jpg', 'uploaded', '', 'Uploaded', 'small s-uploaded', ''],
            ['/p/e.jpg', 'failed', 'Too large & "odd"', 'Failed: Too large & "odd"', 'small s-failed', 'Failed: Too large & "odd"'],
            ['/p/f.jpg', 'failed', '', 'Failed', 'small s-failed', ''],
            ['/p/g.jpg', 'rejected', '', 'Not uploaded', 'small s-rejected', ''],
            ['/p/h.jpg', 'rejected', 'Over 25 MB', 'Not uploaded: Over 25 MB', 'small s-rejected', 'Not uploaded: Over 25 MB'],
            ['/p/i.jpg', 'skipped', 'x', 'skipped', 'small s-skipped', ''],
            ['/p/j.jpg', 'constructor', '', 'constructor', 'small s-constructor', ''],
            ['/p/', 'uploaded', '', 'Uploaded', 'small s-uploaded', ''],
        ];
        const status = snapshot({
            recent: recent.map(([path, st, error], id) => ({ id, path, size: 1, event_code: 'e', status: st, error })),
        });
        return with_page(status, async (page) => {
            const rows = await page.locator('ul.files li').evaluateAll((lis) =>
                lis.map((li) => [
                    li.children[0].title,
                    li.children[0].textContent,
                    li.children[1].textContent,
                    li.children[1].className,
                    li.children[1].title,
                ]),
            );
            const name = (p) => p.split(/[\\/]/).pop();
            assert.deepEqual(
                rows,
                recent.map(([path, , , label, cls, tooltip]) => [path, name(path), label, cls, tooltip]),
            );
        });
    });

    it('no recent files: the empty text', () =>
        with_page(snapshot(), async (page) => {
            assert.equal(await text_of(page, '.card .body .empty >> nth=-1'), 'Photos appear here as they upload.');
            assert.equal(await page.locator('ul.files').count(), 0);
        }));
});

describe('sources card', () => {
    const source = (s) => ({
        id: 1, path: '/data/shoot', event_code: 'ev-1', event_name: 'Spring Gala', kind: 'folder',
        found: 0, uploaded: 0, waiting: 0, failed: 0, ...s,
    });
    const cases = [
        { name: 'nothing found yet', s: {}, title: 'shoot', to: 'to Spring Gala', progress: ['No photos here yet', ''], button: 'Remove' },
        {
            name: 'part uploaded with a failure',
            s: { found: 1241, uploaded: 312, waiting: 928, failed: 1 },
            title: 'shoot', to: 'to Spring Gala',
            progress: ['312 of 1,241 photos uploaded', '', '1 failed', 's-failed'], button: 'Remove',
        },
        {
            name: 'done with one photo',
            s: { found: 3, waiting: 0, uploaded: 1 },
            title: 'shoot', to: 'to Spring Gala', progress: ['1 photo uploaded', 's-uploaded'], button: 'Remove',
        },
        {
            name: 'done with none uploaded (all skipped)',
            s: { found: 2, waiting: 0, uploaded: 0 },
            title: 'shoot', to: 'to Spring Gala', progress: ['0 photos uploaded', 's-uploaded'], button: 'Remove',
        },
        {
            name: 'a card source on a drive letter',
            s: { path: 'E:\\DCIM', kind: 'card', found: 5, waiting: 5 },
            title: 'Card: E:', to: 'to Spring Gala', progress: ['0 of 5 photos uploaded', ''], button: 'Stop',
        },
        {
            name: 'a card source on a mounted volume',
            s: { path: '/media/ana/EOS_DIGITAL/DCIM', kind: 'card' },
            title: 'Card: EOS_DIGITAL', to: 'to Spring Gala', progress: ['No photos here yet', ''], button: 'Stop',
        },
        {
            name: 'a card path without separator',
            s: { path: 'DCIM', kind: 'card' },
            title: 'Card: DCIM', to: 'to Spring Gala', progress: ['No photos here yet', ''], button: 'Stop',
        },
        {
            name: 'a Windows folder',
            s: { path: 'C:\\Shoots\\Day 1', event_name: '' },
            title: 'Day 1', to: 'to ev-1', progress: ['No photos here yet', ''], button: 'Remove',
        },
        {
            name: 'a path ending in a separator',
            s: { path: '/data/shoot/' },
            title: '', to: 'to Spring Gala', progress: ['No photos here yet', ''], button: 'Remove',
        },
    ];
    for (const c of cases) {
        it(`source row: ${c.name}`, () =>
            with_page(snapshot({ sources: [source({ id: 42, ...c.s })] }), async (page) => {
                const row = page.locator('.source').first();
                assert.equal(await row.locator('.path').textContent(), c.title);
                assert.equal(await row.locator('.path').getAttribute('title'), source(c.s).path);
                assert.equal(await row.locator('.muted.small').textContent(), c.to);
                const spans = await row.locator('.row.small > span').evaluateAll((els) =>
                    els.flatMap((e) => [e.textContent, e.className]),
                );
                assert.deepEqual(spans, c.progress);
                const button = row.locator('button.link');
                assert.equal(await button.textContent(), c.button);
                assert.equal(await button.getAttribute('data-remove'), '42');
            }),
        );
    }

    it('card offers: count, counting, and the empty text only when nothing is listed', async () => {
        const cards = [
            { path: '/media/a/CARD1/DCIM', name: 'CARD1', photos: 1240 },
            { path: '/media/a/CARD2/DCIM', name: 'CARD2', photos: 0 },
            { path: '/media/a/CARD3/DCIM', name: 'CARD3', photos: 1 },
        ];
        await with_page(snapshot({ cards }), async (page) => {
            const offers = await page.locator('div.source.card-found').evaluateAll((els) =>
                els.map((e) => [
                    e.querySelector('.path').textContent,
                    e.querySelector('.muted.small').textContent,
                    e.querySelector('button').dataset.card,
                    e.querySelector('button').dataset.name,
                ]),
            );
            assert.deepEqual(offers, [
                ['Memory card: CARD1', '1,240 photos', '/media/a/CARD1/DCIM', 'CARD1'],
                ['Memory card: CARD2', 'Counting photos…', '/media/a/CARD2/DCIM', 'CARD2'],
                ['Memory card: CARD3', '1 photo', '/media/a/CARD3/DCIM', 'CARD3'],
            ]);
            assert.equal(await page.locator('.stack > .empty').count(), 0);
        });
        await with_page(snapshot(), async (page) => {
            assert.equal(
                await text_of(page, '.stack > .empty'),
                'Plug in a memory card, or add the folder your camera or tethering app saves into. New photos upload on their own.',
            );
        });
    });

    it('connection rows: name, studio title, turned-off mark, disconnect data', () => {
        const connections = [
            { event_code: 'a', event_name: 'Alpha', studio: 'Studio A', link_name: 'x', active: true },
            { event_code: 'b', event_name: 'Beta', studio: 'Studio B', link_name: 'y', active: false },
        ];
        return with_page(snapshot({ connections }), async (page) => {
            const rows = await page.locator('.stack > .row.small').evaluateAll((els) =>
                els.map((e) => [
                    e.getAttribute('style'),
                    e.querySelector('.name').textContent,
                    e.querySelector('.name').title,
                    e.querySelector('button').dataset.disconnect,
                    e.querySelector('button').dataset.name,
                ]),
            );
            assert.deepEqual(rows, [
                ['margin-top:0', 'Alpha', 'Studio A', 'a', 'Alpha'],
                ['margin-top:0', 'Beta link turned off', 'Studio B', 'b', 'Beta'],
            ]);
            assert.equal(await text_of(page, '.stack > .row.small .s-failed'), 'link turned off');
            assert.equal(await text_of(page, '.stack > .small.muted'), 'Connected events');
        });
    });
});

describe('footer', () => {
    const cases = [
        {
            name: 'skipped, failed and paused',
            status: { counts: counts({ skipped: 48, failed: 1234 }), paused: true },
            skipped: '48 photos skipped as already uploaded', buttons: ['Retry 1,234 failed', 'Open Zorbets', 'Resume'],
        },
        {
            name: 'one skipped, nothing failed',
            status: { counts: counts({ skipped: 1 }) },
            skipped: '1 photo skipped as already uploaded', buttons: ['Open Zorbets', 'Pause'],
        },
        { name: 'nothing skipped', status: {}, skipped: '', buttons: ['Open Zorbets', 'Pause'] },
    ];
    for (const c of cases) {
        it(c.name, () =>
            with_page(snapshot(c.status), async (page) => {
                assert.equal(await text_of(page, 'footer > span.muted.small'), c.skipped);
                assert.deepEqual(await texts_of(page, 'footer .right button'), c.buttons);
                assert.equal(await text_of(page, 'footer label'), ' Start when I sign in to this computer');
            }),
        );
    }

    for (const [reply, checked] of [[true, true], [false, false]]) {
        it(`the sign-in box starts ${checked ? 'ticked' : 'unticked'} when the shell says ${reply}`, () =>
            with_page(
                snapshot(),
                async (page) => {
                    assert.equal(await page.locator('#autostart').isChecked(), checked);
                },
                { script: { 'plugin:autostart|is_enabled': { value: reply } } },
            ),
        );
    }

    it('the sign-in box starts unticked when the shell cannot tell', () =>
        with_page(
            snapshot(),
            async (page) => {
                assert.equal(await page.locator('#autostart').isChecked(), false);
                assert.equal(await text_of(page, '.summary b'), 'Up to date');
            },
            { script: { 'plugin:autostart|is_enabled': { error: 'no autostart here' } } },
        ));
});

describe('hostile texts', () => {
    const evil = '<img src=x onerror="window.__pwned=1">&\'"';
    it('render as text, in content and in attributes, and run nothing', () => {
        const status = snapshot({
            connections: [{ event_code: evil, event_name: evil, studio: evil, link_name: evil, active: true }],
            notice: evil,
            counts: counts({ queued: 1 }),
            cards: [{ path: evil, name: evil, photos: 2 }],
            sources: [{ id: 3, path: `/x/${evil}`, event_code: 'c', event_name: evil, kind: 'folder', found: 0, uploaded: 0, waiting: 0, failed: 0 }],
            recent: [{ id: 1, path: `/x/${evil}`, size: 1, event_code: 'e', status: 'failed', error: evil }],
        });
        return with_page(status, async (page) => {
            assert.equal(await page.locator('#app img').count(), 1); // the header icon only
            assert.equal(await page.evaluate(() => window.__pwned), undefined);
            assert.equal(await text_of(page, '.notice'), evil);
            assert.equal(await text_of(page, '.stack > .row.small .name'), evil);
            assert.equal(await page.locator('.stack > .row.small .name').getAttribute('title'), evil);
            assert.equal(await page.locator('[data-disconnect]').getAttribute('data-disconnect'), evil);
            assert.equal(await page.locator('[data-card]').getAttribute('data-card'), evil);
            assert.equal(await text_of(page, '.source .path >> nth=1'), evil);
            assert.equal(await text_of(page, 'ul.files .name'), evil);
            assert.equal(await text_of(page, 'ul.files .s-failed'), `Failed: ${evil}`);
            const { markup } = await fake(page);
            assert.ok(markup.includes('&#60;img src=x onerror=&#34;window.__pwned=1&#34;&#62;&#38;&#39;&#34;'));
            assert.ok(!markup.includes('<img src=x'));
        });
    });

    // A name as the service may send it: NUL, a line separator, NEL, and a right-to-left override that
    // nothing closes. It shows as text ("?" for what is not), and its direction stays inside it.
    const odd = 'A\u0000B\u2028C\u0085D\u202eRTL';
    const shown = 'A?B?C?D\u202eRTL';
    it('names with control and direction characters show as text, isolated from what follows them', () => {
        const connection = { event_code: 'ev', event_name: odd, studio: `S\u0000${odd}`, link_name: '', active: false };
        const status = snapshot({
            connections: [connection, { ...connection, event_code: 'ev-2', active: true }],
            counts: counts({ queued: 1 }),
            notice: `Photos for ${odd} are waiting.`,
            cards: [{ path: '/media/a/X/DCIM', name: odd, photos: 2 }],
            sources: [{ id: 3, path: '/x/shoot', event_code: 'ev', event_name: odd, kind: 'folder', found: 0, uploaded: 0, waiting: 0, failed: 0 }],
        });
        return with_page(status, async (page) => {
            const row = page.locator('.stack > .row.small').first();
            assert.equal(await row.locator('.name bdi').textContent(), shown);
            assert.equal(await row.locator('.name').getAttribute('title'), `S?${shown}`);
            // Unisolated, the override would carry "link turned off" to the left of the name.
            const [name, mark] = await row.evaluate((el) => [
                el.querySelector('bdi').getBoundingClientRect().right,
                el.querySelector('.s-failed').getBoundingClientRect().left,
            ]);
            assert.ok(mark >= name, `"link turned off" from ${mark}, the name up to ${name}`);
            assert.equal(await row.locator('button').getAttribute('aria-label'), `Disconnect ${shown}`);
            assert.equal(await page.locator('.source:not(.card-found) .muted bdi').textContent(), shown);
            assert.equal(await page.locator('.card-found .path bdi').textContent(), shown);
            assert.equal(await text_of(page, '.notice'), 'Photos for A?B?C?DRTL are waiting.');

            await page.evaluate(() => {
                window.__fake.confirm_answer = false;
            });
            await page.click('[data-disconnect="ev"]');
            await page.click('[data-card]');
            assert.ok((await fake(page)).confirms[0].startsWith(`Disconnect \u2068${shown}\u2069? `));
            assert.deepEqual(await texts_of(page, 'select[name=event] option'), [shown]);
        });
    });

    it('an ampersand in a name is written as &#38; and shows as an ampersand', () =>
        with_page(snapshot({ connections: [{ event_code: 'a', event_name: 'Ash & Birch', studio: 'S', link_name: '', active: true }] }), async (page) => {
            const { markup } = await fake(page);
            assert.ok(markup.includes('>Ash &#38; Birch<'));
            assert.equal(await text_of(page, '.stack > .row.small .name'), 'Ash & Birch');
        }));
});

describe('first screen', () => {
    it('is the connect form alone when there is no connection', () =>
        with_page(snapshot({ connections: [] }), async (page) => {
            assert.deepEqual(
                await page.locator('#app > *').evaluateAll((els) => els.map((e) => `${e.tagName}#${e.id}.${e.className}`)),
                ['FORM#connect.signin'],
            );
            assert.equal(await text_of(page, 'h1'), 'Zorbets Uploader');
            assert.equal(
                await text_of(page, 'form p.muted'),
                'Connect an event to start. In Zorbets, open the event, go to Upload, make a link under “Upload from the desktop app”, and paste it here.',
            );
            const input = page.locator('input[name=link]');
            assert.equal(await input.getAttribute('type'), 'password');
            assert.equal(await input.getAttribute('placeholder'), 'https://app.zorbets.com/#/connect/…');
            assert.equal(await input.getAttribute('autocomplete'), 'off');
            assert.equal(await input.getAttribute('required'), '');
            assert.equal(await input.getAttribute('autofocus'), '');
            assert.equal(await text_of(page, 'label'), 'Upload link');
            assert.deepEqual(await texts_of(page, 'form button'), ['Connect']);
            assert.equal(await page.locator('#app img').getAttribute('src'), '/icon.svg');
        }));
});
