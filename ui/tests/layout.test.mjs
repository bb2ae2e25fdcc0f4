// The look of the page: the layout at the window's opening and minimum sizes, light and dark, with
// a screenshot of each screen kept in the build folder for a person to look at.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, open_page, screenshot_path, set_status, settle, snapshot, tick } from './harness.mjs';

const env = browser_for_file();

const SIZES = [
    { width: 940, height: 660 },
    { width: 780, height: 540 },
];
const SCHEMES = ['light', 'dark'];

const long_name = 'A_VERY_LONG_FILE_NAME_FROM_A_TETHERED_SESSION_THAT_GOES_ON_AND_ON_2026-06-01_0001.JPG';
const busy = snapshot({
    connections: [
        { event_code: 'a', event_name: 'Ash & Birch Wedding', studio: 'Lantern Hill', link_name: 'Mac', active: true },
        { event_code: 'b', event_name: 'Corporate Gala', studio: 'Lantern Hill', link_name: 'Mac', active: false },
    ],
    notice: 'Can’t reach Zorbets. Uploads resume when the connection is back.',
    counts: { queued: 40, uploading: 3, uploaded: 100, failed: 2, skipped: 0, rejected: 1 },
    session_uploaded: 100,
    cards: [{ path: '/media/ana/SD/DCIM', name: 'SD', photos: 0 }],
    sources: Array.from({ length: 6 }, (_, i) => ({
        id: i + 1,
        path: `/home/ana/Pictures/Clients/2026/June/${i === 0 ? 'a folder with a very long name that will not fit on one line' : `Day ${i}`}`,
        event_code: 'a',
        event_name: 'Ash & Birch Wedding',
        kind: 'folder',
        found: 10 * i,
        uploaded: 10 * i,
        waiting: 0,
        failed: 0,
    })),
    recent: Array.from({ length: 30 }, (_, i) => ({
        id: i,
        path: `/home/ana/${i === 0 ? long_name : `IMG_${5000 + i}.JPG`}`,
        size: 1,
        event_code: 'a',
        status: ['uploading', 'queued', 'uploaded', 'rejected'][i % 4],
        error: i % 4 === 3 ? 'Larger than 25 MB' : i % 4 === 1 ? 'Timed out' : '',
    })),
});

// A long wedding at the end of the day: four- and five-digit counts, a failed and a refused photo with
// long messages, a turned-off link on a long event name.
const wedding = snapshot({
    connections: [
        { event_code: 'ash', event_name: 'Ash & Birch Wedding', studio: 'Lantern Hill', link_name: 'M', active: true },
        {
            event_code: 'gala',
            event_name: 'Corporate Gala Celebration Evening',
            studio: 'Lantern Hill',
            link_name: 'M',
            active: false,
        },
    ],
    counts: { queued: 9277, uploading: 3, uploaded: 3120, failed: 1234, skipped: 1, rejected: 1 },
    session_uploaded: 3120,
    cards: [{ path: '/media/ana/EOS_DIGITAL/DCIM', name: 'EOS_DIGITAL', photos: 1240 }],
    sources: [
        {
            id: 1,
            path: '/home/ana/Pictures/Tethered',
            event_code: 'ash',
            event_name: 'Ash & Birch Wedding',
            kind: 'folder',
            found: 123456,
            uploaded: 31200,
            waiting: 92256,
            failed: 12345,
        },
    ],
    recent: [
        ['IMG_4312.JPG', 'failed', 'This file is no longer there. Was the card or drive removed?'],
        ['IMG_4311.JPG', 'rejected', 'This photo is larger than 25 MB, so it was not uploaded.'],
        ...Array.from({ length: 12 }, (_, i) => [`IMG_${4310 - i}.JPG`, 'uploaded', '']),
    ].map(([name, status, error], id) => {
        return { id, path: `/home/ana/Pictures/Tethered/${name}`, size: 1, event_code: 'ash', status, error };
    }),
});

// In the page: the labels that must stay whole, and whether they do.
function whole_labels() {
    const line = (el) => parseFloat(getComputedStyle(el).lineHeight);
    const lines = (el) => {
        const s = getComputedStyle(el);
        return Math.round((el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) / line(el));
    };
    const text_lines = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    };
    return {
        footer_buttons: [...document.querySelectorAll('footer button')].map((b) => [b.textContent, lines(b)]),
        // [name, name cut, the message's whole text in its tooltip]
        failed_rows: [...document.querySelectorAll('ul.files li')]
            .filter((li) => /^(Failed|Not uploaded):/.test(li.children[1].textContent))
            .map(({ children: [name, message] }) => [
                name.textContent,
                name.scrollWidth > name.clientWidth + 1,
                message.title === message.textContent,
            ]),
        disconnect_on_row_line: [...document.querySelectorAll('.stack > .row')].map((row) => {
            const offset = row.querySelector('button').getBoundingClientRect().top - row.getBoundingClientRect().top;
            return offset < line(row) / 2;
        }),
        counts: [...document.querySelectorAll('.row .s-failed')].map((el) => [el.textContent, text_lines(el)]),
    };
}

// In the page: the computed colours of the select, its options and the check box (ticked and not).
function control_colours() {
    const rgb = (css) => css.match(/[\d.]+/g).map(Number); // a fourth number: not opaque
    const style = (el, pseudo) => getComputedStyle(el, pseudo);
    const select = document.querySelector('select');
    const box = document.querySelector('#autostart');
    const ticked = style(box);
    const result = {
        appearance: [style(select).appearance, ticked.appearance],
        select: { color: rgb(style(select).color), background: rgb(style(select).backgroundColor) },
        options: [...select.options].map((o) => ({
            color: rgb(style(o).color),
            background: rgb(style(o).backgroundColor),
        })),
        ticked: rgb(ticked.backgroundColor),
        tick: rgb(style(box, '::before').borderLeftColor),
        around: rgb(style(box.closest('footer')).backgroundColor),
    };
    box.checked = false;
    result.unticked = { border: rgb(style(box).borderTopColor), background: rgb(style(box).backgroundColor) };
    return result;
}

// WCAG contrast of two [r, g, b] colours.
function contrast(a, b) {
    const luminance = ([r, g, bl]) => {
        const c = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(bl);
    };
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
}

// Each screen, reached as a user would.
const SCREENS = [
    { name: 'first', options: { query: '?first' } },
    { name: 'main', options: {} },
    {
        name: 'main-forms',
        options: { status: busy, script: { 'plugin:dialog|open': { value: '/home/ana/Pictures/Tethered' }, connect: { error: 'That link has been turned off.' } } },
        async prepare(page) {
            await page.click('#show-connect');
            await settle(page);
            await page.fill('input[name=link]', 'x');
            await page.click('form#connect button[type=submit]');
            await settle(page);
            await page.click('#add-folder');
            await settle(page);
        },
    },
];

async function layout(page) {
    return page.evaluate(() => {
        const box = (selector) => {
            const el = document.querySelector(selector);
            if (!el) return null;
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
        };
        const cards = [...document.querySelectorAll('main > .card')].map((el) => el.getBoundingClientRect().width);
        const scroller = document.scrollingElement;
        return {
            viewport: { width: innerWidth, height: innerHeight },
            page_scrolls: scroller.scrollHeight > scroller.clientHeight || scroller.scrollWidth > scroller.clientWidth,
            cards,
            header: box('header'),
            footer: box('footer'),
            bodies: [...document.querySelectorAll('.card > .body')].map((el) => ({
                overflow: getComputedStyle(el).overflowY,
                scrolls: el.scrollHeight > el.clientHeight,
            })),
        };
    });
}

describe('layout', () => {
    for (const screen of SCREENS) {
        for (const size of SIZES) {
            for (const scheme of SCHEMES) {
                it(`${screen.name} at ${size.width}x${size.height}, ${scheme}`, async () => {
                    const opened = await open_page(env, { ...screen.options, viewport: size, colorScheme: scheme });
                    try {
                        const { page } = opened;
                        await screen.prepare?.(page);
                        await page.screenshot({ path: screenshot_path(`${screen.name}-${size.width}x${size.height}-${scheme}`) });
                        const l = await layout(page);
                        assert.equal(l.page_scrolls, false, 'the window itself never scrolls');
                        if (screen.name !== 'first') {
                            assert.deepEqual(l.cards.map(Math.round), [340, size.width - 2 * 18 - 14 - 340]);
                            assert.equal(l.header.top, 0);
                            assert.equal(Math.round(l.footer.bottom), size.height);
                        }
                        assert.deepEqual(opened.errors, []);
                    } finally {
                        await opened.close();
                    }
                });
            }
        }
    }

    // A narrow window squeezes the texts, never a label that must stay whole. The same rules are checked
    // in WebKitGTK itself by tests/page/webkit_view_test.py.
    for (const size of SIZES) {
        for (const scheme of SCHEMES) {
            it(`labels stay whole and controls readable at ${size.width}x${size.height}, ${scheme}`, async () => {
                const opened = await open_page(env, { status: wedding, viewport: size, colorScheme: scheme });
                try {
                    const { page } = opened;
                    assert.deepEqual(await page.evaluate(whole_labels), {
                        footer_buttons: [['Retry 1,234 failed', 1], ['Open Zorbets', 1], ['Pause', 1]],
                        failed_rows: [
                            ['IMG_4312.JPG', false, true],
                            ['IMG_4311.JPG', false, true],
                        ],
                        disconnect_on_row_line: [true, true],
                        counts: [['12,345 failed', 1], ['link turned off', 1]],
                    });
                    await page.click('button[data-card]');
                    await settle(page);
                    await page.evaluate(() => {
                        document.querySelector('#autostart').checked = true;
                    });
                    const c = await page.evaluate(control_colours);
                    assert.deepEqual(c.appearance, ['none', 'none']);
                    assert.ok(contrast(c.select.color, c.select.background) >= 4.5, JSON.stringify(c.select));
                    for (const option of c.options) {
                        assert.equal(option.background.length, 3, 'an option has a background of its own');
                        assert.ok(contrast(option.color, option.background) >= 4.5, JSON.stringify(option));
                    }
                    assert.ok(contrast(c.unticked.border, c.around) >= 4.5, JSON.stringify(c));
                    assert.ok(contrast(c.tick, c.ticked) >= 3, JSON.stringify(c));
                    assert.deepEqual(opened.errors, []);
                } finally {
                    await opened.close();
                }
            });
        }
    }

    // Nothing pending and a notice to tell: whole, inside the window and readable at the minimum size.
    // The same is checked in WebKitGTK by tests/page/webkit_view_test.py.
    const notices = [
        ['data folder', 'Can’t save to the data folder /home/ana/.local/share/com.kestravo.zorbets.uploader: database or disk is full. Photos wait until it can be written again.'],
        ['keyring', 'Photos for Ash & Birch Wedding are waiting: the saved upload links can’t be read from the keyring. Unlock the keyring, or paste the event’s link again.'],
        ['unreadable folders', 'Can’t read /home/ana/Pictures/Clients/2026/June/Day 3 (Permission denied) and 2 more: photos there aren’t uploaded.'],
    ];
    for (const scheme of SCHEMES) {
        it(`a notice with nothing pending, each concern, at 780x540, ${scheme}`, async () => {
            const idle = { ...wedding, connections: wedding.connections.slice(0, 1), session_uploaded: 0, counts: { ...wedding.counts, queued: 0, uploading: 0 } };
            const opened = await open_page(env, { status: idle, viewport: SIZES[1], colorScheme: scheme });
            try {
                const { page } = opened;
                for (const [concern, text] of notices) {
                    await set_status(page, { ...idle, notice: text });
                    await tick(page);
                    await page.screenshot({ path: screenshot_path(`notice-${concern.replace(' ', '-')}-${scheme}`) });
                    const n = await page.evaluate(() => {
                        const notice = document.querySelector('.notice');
                        const r = notice.getBoundingClientRect();
                        // The colours as painted: the notice's tint over its card, and its text.
                        const paint = (...colours) => {
                            const c = document.createElement('canvas').getContext('2d');
                            for (const colour of colours) {
                                c.fillStyle = colour;
                                c.fillRect(0, 0, 1, 1);
                            }
                            return [...c.getImageData(0, 0, 1, 1).data].slice(0, 3);
                        };
                        const style = getComputedStyle(notice);
                        return {
                            text: notice.textContent,
                            summary: document.querySelector('.summary b').textContent,
                            cut: notice.scrollHeight > notice.clientHeight || notice.scrollWidth > notice.clientWidth,
                            inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
                            color: paint(style.color),
                            background: paint(getComputedStyle(notice.closest('.card')).backgroundColor, style.backgroundColor),
                        };
                    });
                    assert.deepEqual([n.text, n.summary, n.cut, n.inside], [text, 'Up to date', false, true], concern);
                    assert.ok(contrast(n.color, n.background) >= 4.5, JSON.stringify([concern, n]));
                }
                assert.deepEqual(opened.errors, []);
            } finally {
                await opened.close();
            }
        });
    }

    it('long names end in an ellipsis on one line and long lists scroll inside their card', async () => {
        const opened = await open_page(env, { status: busy, viewport: SIZES[1] });
        try {
            const { page } = opened;
            const cut = await page.evaluate(() =>
                [...document.querySelectorAll('ul.files .name, .source .path')]
                    .filter((el) => el.scrollWidth > el.clientWidth)
                    .map((el) => {
                        const s = getComputedStyle(el);
                        return [el.textContent.slice(0, 12), s.textOverflow, s.whiteSpace, el.getBoundingClientRect().height < 24];
                    }),
            );
            assert.deepEqual(cut, [
                ['a folder wit', 'ellipsis', 'nowrap', true],
                ['A_VERY_LONG_', 'ellipsis', 'nowrap', true],
            ]);
            const l = await layout(page);
            assert.deepEqual(l.bodies, [
                { overflow: 'auto', scrolls: true },
                { overflow: 'auto', scrolls: true },
            ]);
            assert.equal(l.page_scrolls, false);
        } finally {
            await opened.close();
        }
    });

    it('follows the system into dark mode without a reload; --brand-ink stays white', async () => {
        const opened = await open_page(env, {});
        try {
            const { page } = opened;
            const colours = () =>
                page.evaluate(() => {
                    const s = getComputedStyle(document.documentElement);
                    const names = ['--bg', '--surface', '--ink', '--muted', '--line', '--brand', '--brand-ink', '--brand-soft', '--ok', '--warn', '--bad'];
                    return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()]));
                });
            assert.deepEqual(await colours(), {
                '--bg': '#f6f5fa', '--surface': '#fff', '--ink': '#17152b', '--muted': '#6b6880', '--line': '#e6e3ef',
                '--brand': '#7c3aed', '--brand-ink': '#fff', '--brand-soft': '#f1eafe', '--ok': '#15803d', '--warn': '#b45309', '--bad': '#b91c1c',
            });
            await page.emulateMedia({ colorScheme: 'dark' });
            assert.deepEqual(await colours(), {
                '--bg': '#0f0e1c', '--surface': '#191830', '--ink': '#f1eff9', '--muted': '#a09db8', '--line': '#2b2947',
                '--brand': '#8b5cf6', '--brand-ink': '#fff', '--brand-soft': '#2a2152', '--ok': '#4ade80', '--warn': '#fbbf24', '--bad': '#f87171',
            });
            assert.equal(
                await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor),
                'rgb(15, 14, 28)',
            );
        } finally {
            await opened.close();
        }
    });

    it('the icon is the dark square with the gradient loop', async () => {
        const opened = await open_page(env, {});
        try {
            const { page } = opened;
            const response = await page.request.get(`${env.origin}/icon.svg`);
            const svg = await response.text();
            const shape = await page.evaluate((text) => {
                const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
                const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
                return {
                    root: attrs(doc.documentElement),
                    gradient: attrs(doc.querySelector('defs > linearGradient')),
                    stops: [...doc.querySelectorAll('stop')].map(attrs),
                    rect: attrs(doc.querySelector('rect')),
                    group: attrs(doc.querySelector('g')),
                    path: attrs(doc.querySelector('g > path')),
                };
            }, svg);
            assert.deepEqual(shape, {
                root: { xmlns: 'http://www.w3.org/2000/svg', viewBox: '0 0 64 64' },
                gradient: { id: 'ink', x1: '4', y1: '6', x2: '36', y2: '18', gradientUnits: 'userSpaceOnUse' },
                stops: [
                    { offset: '0', 'stop-color': '#8B5CF6' },
                    { offset: '0.5', 'stop-color': '#D873F2' },
                    { offset: '1', 'stop-color': '#FBBF77' },
                ],
                rect: { width: '64', height: '64', rx: '14', fill: '#0C0B1A' },
                group: { transform: 'translate(6 14) scale(1.3)' },
                path: {
                    d: 'M20 12C17 8.5 14 6 10.5 6 7 6 4 8.7 4 12s3 6 6.5 6c3.5 0 6.5-2.5 9.5-6 3-3.5 6-6 9.5-6 3.5 0 6.5 2.7 6.5 6s-3 6-6.5 6c-3.5 0-6.5-2.5-9.5-6Z',
                    fill: 'none',
                    stroke: 'url(#ink)',
                    'stroke-width': '3.6',
                    'stroke-linejoin': 'round',
                },
            });
            assert.equal(response.headers()['content-type'], 'image/svg+xml');
        } finally {
            await opened.close();
        }
    });
});
