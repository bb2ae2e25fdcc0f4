// The page's actions through a fake shell bridge: which command is called with which exact
// arguments, the alerts and the confirmation, and whether the page is redrawn afterwards.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
    browser_for_file, clear_calls, command_calls, fake, set_script, set_status, settle, snapshot, text_of,
    texts_of, tick, with_open_page,
} from './harness.mjs';

const env = browser_for_file();

const two_events = [
    { event_code: 'ev-a', event_name: 'Alpha Wedding', studio: 'North', link_name: 'Mac', active: true },
    { event_code: 'ev-b', event_name: 'Beta Party', studio: 'South', link_name: 'PC', active: true },
];
const cards = [{ path: '/media/ana/EOS_DIGITAL/DCIM', name: 'EOS_DIGITAL', photos: 12 }];
const sources = [
    { id: 7, path: '/data/shoot', event_code: 'ev-a', event_name: 'Alpha Wedding', kind: 'folder', found: 2, uploaded: 1, waiting: 1, failed: 0 },
    { id: 8, path: '/media/ana/CARD/DCIM', event_code: 'ev-b', event_name: 'Beta Party', kind: 'card', found: 0, uploaded: 0, waiting: 0, failed: 0 },
];
const counts = { queued: 0, uploading: 0, uploaded: 0, failed: 3, skipped: 0, rejected: 0 };
const base = () => snapshot({ connections: two_events, cards, sources, counts });

function with_page(options, check) {
    return with_open_page(env, { status: base(), ...options }, check);
}

// Clicks, lets the action run to its end, and tells whether the page asked for a forced redraw.
async function click(page, selector) {
    await clear_calls(page);
    await page.click(selector);
    await settle(page);
    const { calls } = await fake(page);
    return calls.some(([cmd]) => cmd === 'status');
}

describe('buttons that call a command', () => {
    const cases = [
        { name: 'Remove', selector: '[data-remove="7"]', call: ['remove_source', { id: 7 }] },
        { name: 'Stop', selector: '[data-remove="8"]', call: ['remove_source', { id: 8 }] },
        { name: 'Pause', selector: '#pause', call: ['set_paused', { paused: true }] },
        { name: 'Retry', selector: '#retry', call: ['retry_failed', {}] },
        { name: 'Open Zorbets', selector: '#open-web', call: ['plugin:opener|open_url', { url: 'https://app.zorbets.com/studio' }] },
    ];
    for (const c of cases) {
        it(`${c.name} sends exactly its arguments and redraws`, () =>
            with_page({}, async (page) => {
                assert.equal(await click(page, c.selector), true);
                assert.deepEqual(await command_calls(page), [[...c.call, 2]]);
            }));
        it(`${c.name} that fails shows nothing and does not redraw`, () =>
            with_page({ script: { [c.call[0]]: { error: 'database is locked' } } }, async (page) => {
                assert.equal(await click(page, c.selector), false);
                assert.deepEqual((await fake(page)).alerts, []);
            }));
    }

    it('Resume sends false, and after the redraw the button reads Pause again', () =>
        with_page({ status: snapshot({ ...base(), paused: true }) }, async (page) => {
            assert.equal(await text_of(page, '#pause'), 'Resume');
            await set_status(page, base());
            assert.equal(await click(page, '#pause'), true);
            assert.deepEqual(await command_calls(page), [['set_paused', { paused: false }, 2]]);
            assert.equal(await text_of(page, '#pause'), 'Pause');
        }));
});

describe('disconnect', () => {
    const question =
        'Disconnect \u2068Beta Party\u2069? Its folders are removed from this app and photos still waiting are not uploaded. ' +
        'Photos already uploaded stay in the event.';

    it('declined: asks, calls nothing and does not redraw', () =>
        with_page({}, async (page) => {
            await page.evaluate(() => {
                window.__fake.confirm_answer = false;
            });
            assert.equal(await click(page, '[data-disconnect="ev-b"]'), false);
            assert.deepEqual((await fake(page)).confirms, [question]);
            assert.deepEqual(await command_calls(page), []);
        }));

    it('accepted: sends the event code and redraws; the last event gone shows the first screen', () =>
        with_page({ status: snapshot({ connections: [two_events[1]] }) }, async (page) => {
            await set_status(page, snapshot({ connections: [] }));
            assert.equal(await click(page, '[data-disconnect="ev-b"]'), true);
            assert.deepEqual((await fake(page)).confirms, [question]);
            assert.deepEqual(await command_calls(page), [['disconnect', { eventCode: 'ev-b' }, 2]]);
            assert.equal(await page.locator('form#connect.signin').count(), 1);
        }));
});

describe('adding a folder or a card', () => {
    it('the picker gets its frozen options; a chosen folder opens the choose form with active events only', () =>
        with_page(
            {
                status: snapshot({ ...base(), connections: [...two_events, { ...two_events[0], event_code: 'ev-off', event_name: 'Off', active: false }] }),
                script: { 'plugin:dialog|open': { value: '/home/ana/Pictures/Shoot 1' } },
            },
            async (page) => {
                await page.evaluate(() => {
                    const invoke = window.__SHELL_INTERNALS__.invoke;
                    window.__SHELL_INTERNALS__.invoke = (cmd, args) => {
                        if (cmd === 'plugin:dialog|open') window.__fake.options_frozen = Object.isFrozen(args.options);
                        return invoke(cmd, args);
                    };
                });
                assert.equal(await click(page, '#add-folder'), true);
                assert.deepEqual(await command_calls(page), [
                    ['plugin:dialog|open', { options: { directory: true, title: 'Choose the folder your photos are saved into' } }, 2],
                ]);
                assert.equal((await fake(page)).options_frozen, true);
                assert.equal(await text_of(page, 'form#choose .path'), 'Shoot 1');
                assert.equal(await text_of(page, 'form#choose .muted.small'), 'Which event do these photos belong to?');
                const options = await page.locator('select[name=event] option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
                assert.deepEqual(options, [['ev-a', 'Alpha Wedding'], ['ev-b', 'Beta Party']]);
                assert.deepEqual(await texts_of(page, 'form#choose button'), ['Start uploading', 'Cancel']);
            },
        ));

    it('a cancelled picker changes nothing and does not redraw', () =>
        with_page({ script: { 'plugin:dialog|open': { value: null } } }, async (page) => {
            assert.equal(await click(page, '#add-folder'), false);
            assert.equal(await page.locator('form#choose').count(), 0);
        }));

    it('submitting adds the source with the chosen event and clears the pending folder', () =>
        with_page({ script: { 'plugin:dialog|open': { value: '/data/new shoot' } } }, async (page) => {
            await click(page, '#add-folder');
            await page.selectOption('select[name=event]', 'ev-b');
            await clear_calls(page);
            await page.click('form#choose button[type=submit]');
            await settle(page);
            assert.deepEqual(await command_calls(page), [
                ['add_source', { path: '/data/new shoot', eventCode: 'ev-b', kind: 'folder' }, 2],
            ]);
            assert.equal(await page.locator('form#choose').count(), 0);
        }));

    it('a failed add shows the alert and keeps the form with the same choice', () =>
        with_page(
            { script: { 'plugin:dialog|open': { value: '/data/x' }, add_source: { error: 'That folder can’t be opened.' } } },
            async (page) => {
                await click(page, '#add-folder');
                await page.selectOption('select[name=event]', 'ev-b');
                await page.click('form#choose button[type=submit]');
                await settle(page);
                assert.deepEqual((await fake(page)).alerts, ['That folder can’t be opened.']);
                assert.equal(await text_of(page, 'form#choose .path'), 'x');
                assert.equal(await page.inputValue('select[name=event]'), 'ev-b');
                // Still pending: a second try sends the same folder.
                await set_script(page, {});
                await clear_calls(page);
                await page.click('form#choose button[type=submit]');
                await settle(page);
                assert.deepEqual(await command_calls(page), [['add_source', { path: '/data/x', eventCode: 'ev-b', kind: 'folder' }, 2]]);
            },
        ));

    it('a card offer becomes the pending source; its offer disappears and it is added as a card', () =>
        with_page({}, async (page) => {
            assert.equal(await click(page, '[data-card]'), true);
            assert.equal(await text_of(page, 'form#choose .path'), 'Memory card: EOS_DIGITAL');
            assert.equal(await page.locator('[data-card]').count(), 0);
            await clear_calls(page);
            await page.click('form#choose button[type=submit]');
            await settle(page);
            assert.deepEqual(await command_calls(page), [
                ['add_source', { path: '/media/ana/EOS_DIGITAL/DCIM', eventCode: 'ev-a', kind: 'card' }, 2],
            ]);
            assert.equal(await page.locator('[data-card]').count(), 1);
        }));

    it('Cancel drops the pending source and brings the offer back', () =>
        with_page({}, async (page) => {
            await click(page, '[data-card]');
            assert.equal(await click(page, '#cancel-add'), true);
            assert.deepEqual(await command_calls(page), []);
            assert.equal(await page.locator('form#choose').count(), 0);
            assert.equal(await page.locator('[data-card]').count(), 1);
        }));

    it('with no active event the select is empty and the form cannot be submitted', () =>
        with_page({ status: snapshot({ ...base(), connections: [{ ...two_events[0], active: false }] }) }, async (page) => {
            await click(page, '[data-card]');
            assert.equal(await page.locator('select[name=event] option').count(), 0);
            await clear_calls(page);
            await page.click('form#choose button[type=submit]');
            await settle(page);
            assert.deepEqual(await command_calls(page), []);
        }));
});

describe('connecting', () => {
    it('the first screen sends the pasted link and shows the main screen', () =>
        with_page({ status: snapshot({ connections: [] }) }, async (page) => {
            await page.fill('input[name=link]', 'https://app.zorbets.com/#/connect/zbt_abcdefghijklmnopqrstu');
            await set_status(page, base());
            await clear_calls(page);
            await page.click('button[type=submit]');
            await settle(page);
            assert.deepEqual(await command_calls(page), [
                ['connect', { link: 'https://app.zorbets.com/#/connect/zbt_abcdefghijklmnopqrstu' }, 2],
            ]);
            assert.equal(await page.locator('header').count(), 1);
        }));

    // The document's autofocus serves the first screen at start only: later forms get the focus from
    // the page itself.
    it('the link field takes the focus whenever its form appears', () =>
        with_page({ status: snapshot({ connections: [] }) }, async (page) => {
            const focused = () => page.evaluate(() => [document.activeElement.name, document.activeElement.form?.className]);
            assert.deepEqual(await focused(), ['link', 'signin']);
            await page.fill('input[name=link]', 'https://app.zorbets.com/#/connect/zbt_abcdefghijklmnopqrstu');
            await set_status(page, snapshot({ connections: [two_events[0]] }));
            await page.click('button[type=submit]');
            await settle(page);
            assert.equal(await page.locator('header').count(), 1);
            await click(page, '#show-connect');
            assert.deepEqual(await focused(), ['link', 'source card-found']);
            await click(page, '#cancel-connect');
            await set_status(page, snapshot({ connections: [] }));
            await click(page, '[data-disconnect="ev-a"]');
            assert.deepEqual(await focused(), ['link', 'signin']);
        }));

    // When the control that had the focus goes with its form, the focus goes to the next step, not back
    // to the start of the page (where the first Tab would land in the footer).
    it('the focus goes to "Add a folder" when a connect or an add takes its form away', () =>
        with_page({ status: snapshot({ connections: [] }), script: { 'plugin:dialog|open': { value: '/data/shoot' } } }, async (page) => {
            const focused = () => page.evaluate(() => document.activeElement.id);
            await clear_calls(page);
            await page.fill('input[name=link]', 'https://app.zorbets.com/#/connect/zbt_abcdefghijklmnopqrstu');
            await set_status(page, snapshot({ connections: [two_events[0]] }));
            await page.press('input[name=link]', 'Enter');
            await settle(page);
            assert.equal(await page.locator('header').count(), 1);
            assert.equal(await focused(), 'add-folder');

            await page.keyboard.press('Enter');
            await settle(page);
            await page.focus('form#choose button[type=submit]');
            await set_status(page, snapshot({ connections: [two_events[0]], sources: [sources[0]] }));
            await page.keyboard.press('Enter');
            await settle(page);
            assert.deepEqual(await command_calls(page), [
                ['connect', { link: 'https://app.zorbets.com/#/connect/zbt_abcdefghijklmnopqrstu' }, 2],
                ['plugin:dialog|open', { options: { directory: true, title: 'Choose the folder your photos are saved into' } }, 2],
                ['add_source', { path: '/data/shoot', eventCode: 'ev-a', kind: 'folder' }, 2],
            ]);
            assert.equal(await page.locator('form#choose').count(), 0);
            assert.equal(await focused(), 'add-folder');

            // Focus elsewhere is left where it is.
            await page.focus('#open-web');
            await set_status(page, snapshot({ connections: [two_events[0]], sources: [] }));
            await tick(page);
            assert.equal(await focused(), 'open-web');
        }));

    it('an empty link is never sent', () =>
        with_page({ status: snapshot({ connections: [] }) }, async (page) => {
            await clear_calls(page);
            await page.click('button[type=submit]');
            await settle(page);
            assert.deepEqual(await command_calls(page), []);
        }));

    it('a failed connect shows its text under the input; the rebuilt form is empty', () =>
        with_page({ status: snapshot({ connections: [] }), script: { connect: { error: 'That link has been turned off.' } } }, async (page) => {
            await page.fill('input[name=link]', 'bad link');
            await page.click('button[type=submit]');
            await settle(page);
            assert.equal(await text_of(page, 'p.error'), 'That link has been turned off.');
            assert.equal(await page.inputValue('input[name=link]'), '');
            // The same error again leaves the markup as it was, so the typed text stays.
            await page.fill('input[name=link]', 'bad link 2');
            await clear_calls(page);
            await page.click('button[type=submit]');
            await settle(page);
            assert.equal((await fake(page)).writes, 0);
            assert.equal(await page.inputValue('input[name=link]'), 'bad link 2');
        }));

    it('the inline form: opens, shows an error, Cancel clears both; a success closes it', () =>
        with_page({ script: { connect: { error: 'No such link.' } } }, async (page) => {
            assert.equal(await click(page, '#show-connect'), true);
            assert.equal(await text_of(page, 'form#connect.source.card-found .path'), 'Connect an event');
            assert.equal(await text_of(page, 'form#connect .muted.small'), 'Paste the link from the event’s Upload tab.');
            assert.equal(await text_of(page, 'form#connect label'), '');
            assert.equal(await page.locator('form#connect input[autofocus]').count(), 0);
            assert.equal(await page.locator('.stack > .empty').count(), 0);
            await page.fill('input[name=link]', 'x');
            await page.click('form#connect button[type=submit]');
            await settle(page);
            assert.equal(await text_of(page, 'form#connect p.error'), 'No such link.');
            assert.equal(await click(page, '#cancel-connect'), true);
            assert.equal(await page.locator('form#connect').count(), 0);
            await click(page, '#show-connect');
            assert.equal(await page.locator('form#connect p.error').count(), 0);
            await set_script(page, {});
            await page.fill('input[name=link]', 'good');
            await page.click('form#connect button[type=submit]');
            await settle(page);
            assert.equal(await page.locator('form#connect').count(), 0);
        }));
});

describe('start at sign-in', () => {
    it('ticking switches it on and reads it back, without a redraw', () =>
        with_page({ script: { 'plugin:autostart|is_enabled': { value: false } } }, async (page) => {
            await set_script(page, { 'plugin:autostart|is_enabled': { value: true } });
            await clear_calls(page);
            await page.check('#autostart');
            await settle(page);
            assert.deepEqual((await fake(page)).calls, [
                ['plugin:autostart|enable', {}, 2],
                ['plugin:autostart|is_enabled', {}, 2],
            ]);
            assert.equal((await fake(page)).writes, 0);
            // The next tick writes the markup with the new state.
            await tick(page);
            assert.equal((await fake(page)).markup.includes('id="autostart" checked'), true);
        }));

    it('unticking switches it off', () =>
        with_page({ script: { 'plugin:autostart|is_enabled': { value: true } } }, async (page) => {
            await set_script(page, { 'plugin:autostart|is_enabled': { value: false } });
            await clear_calls(page);
            await page.uncheck('#autostart');
            await settle(page);
            assert.deepEqual((await fake(page)).calls.map(([cmd]) => cmd), ['plugin:autostart|disable', 'plugin:autostart|is_enabled']);
        }));

    for (const failing of ['plugin:autostart|enable', 'plugin:autostart|is_enabled']) {
        it(`the box goes back when ${failing} fails`, () =>
            with_page({ script: { 'plugin:autostart|is_enabled': { value: false } } }, async (page) => {
                await set_script(page, { [failing]: { error: 'cannot write the autostart entry' } });
                await page.locator('#autostart').click();
                await settle(page);
                assert.equal(await page.locator('#autostart').isChecked(), false);
                assert.deepEqual((await fake(page)).alerts, []);
            }));
    }
});
