// The refresh: the frame drawn at once, the first render, the once-a-second poll, the order of replies,
// the comparison with the markup last written, and what the user is in the middle of (focus, typing, a
// choice, a press) surviving a redraw.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
    browser_for_file, clear_calls, command_calls, fake, release, set_script, set_status, settle, snapshot, text_of,
    texts_of, tick, with_open_page,
} from './harness.mjs';

const env = browser_for_file();

function with_page(options, check) {
    return with_open_page(env, options, check);
}

const status_calls = async (page) => (await fake(page)).calls.filter(([cmd]) => cmd === 'status').length;
const queued = (n) => ({ queued: n, uploading: 0, uploaded: 0, failed: 0, skipped: 0, rejected: 0 });

describe('start and poll', () => {
    it('reads the sign-in state, then renders, then polls once a second', () =>
        with_page({ status: snapshot() }, async (page) => {
            const { calls, writes } = await fake(page);
            assert.deepEqual(calls, [
                ['plugin:autostart|is_enabled', {}, 2],
                ['status', {}, 2],
            ]);
            assert.equal(writes, 2); // the frame, then the snapshot
            await page.clock.runFor(999);
            assert.equal(await status_calls(page), 1);
            await tick(page);
            assert.equal(await status_calls(page), 2);
            await tick(page);
            assert.equal(await status_calls(page), 3);
        }));

    it('an identical snapshot writes nothing; a changed one is written at the next tick', () =>
        with_page({ status: snapshot() }, async (page) => {
            await clear_calls(page);
            await tick(page);
            await tick(page);
            assert.equal((await fake(page)).writes, 0);
            await set_status(page, snapshot({ counts: queued(4) }));
            await tick(page);
            assert.equal((await fake(page)).writes, 1);
            assert.equal(await text_of(page, '.summary b'), '4');
        }));

    it('switches to the first screen when the last connection goes, and back', () =>
        with_page({ status: snapshot() }, async (page) => {
            await set_status(page, snapshot({ connections: [] }));
            await tick(page);
            assert.equal(await page.locator('form#connect.signin').count(), 1);
            // The link field takes the focus as its form appears; it does not hold the poll back.
            assert.equal(await page.evaluate(() => document.activeElement.name), 'link');
            await set_status(page, snapshot());
            await tick(page);
            assert.equal(await page.locator('header').count(), 1);
        }));

    // A large store can take many seconds to read for the first time: the window shows its frame, and
    // nothing it does not know yet ("Up to date" or a Pause that acts on a guess).
    it('the frame shows before the first snapshot comes, and is filled in when it does', () =>
        with_page({ status: snapshot({ counts: queued(4) }), script: { status: { hold: true } } }, async (page) => {
            assert.equal((await fake(page)).held, 1);
            assert.equal(await text_of(page, 'header strong'), 'Zorbets Uploader');
            assert.equal(await text_of(page, 'h2'), 'Where photos come from');
            assert.equal(await text_of(page, '.summary'), 'Loading…');
            assert.equal(await page.locator('#app button, #app input').count(), 0);
            await release(page, 'status', { value: snapshot({ counts: queued(4) }) });
            assert.equal(await text_of(page, '.summary b'), '4');
            assert.equal(await page.locator('main[aria-busy]').count(), 0);
        }));

    it('a failing first status keeps the frame, and the next tick fills it in', () =>
        with_page({ status: snapshot(), script: { status: { error: 'database is locked' } } }, async (page) => {
            assert.equal(await text_of(page, '.summary'), 'Loading…');
            await set_script(page, {});
            await tick(page);
            assert.equal(await status_calls(page), 2);
            assert.equal(await text_of(page, '.summary b'), 'Up to date');
        }));

    it('a failing status later keeps the last markup and the next tick tries again', () =>
        with_page({ status: snapshot({ counts: queued(2) }) }, async (page) => {
            await set_script(page, { status: { error: 'database is locked' } });
            await tick(page);
            assert.equal(await text_of(page, '.summary b'), '2');
            await set_script(page, {});
            await set_status(page, snapshot({ counts: queued(3) }));
            await tick(page);
            assert.equal(await text_of(page, '.summary b'), '3');
        }));

    // Replies can overtake each other on a loaded machine: a snapshot older than the one shown would
    // take the window back in time.
    it('ticks do not wait for each other, and a reply older than the one shown is dropped', () =>
        with_page({ status: snapshot() }, async (page) => {
            await set_script(page, { status: { hold: true } });
            await tick(page);
            await tick(page);
            await tick(page);
            assert.equal((await fake(page)).held, 3);
            // The second tick's reply comes first, then the first tick's (older) one, then the third's.
            await page.evaluate(() => {
                const [first, second, third] = window.__fake.held;
                window.__fake.held = [second, first, third];
            });
            await release(page, 'status', { value: snapshot({ counts: queued(9) }) });
            assert.equal(await text_of(page, '.summary b'), '9');
            await release(page, 'status', { value: snapshot({ counts: queued(5) }) });
            assert.equal(await text_of(page, '.summary b'), '9');
            await release(page, 'status', { value: snapshot({ counts: queued(12) }) });
            assert.equal(await text_of(page, '.summary b'), '12');
        }));

    // A snapshot asked for before the program answered a command may have been read before the command
    // took effect: shown after it, it would undo on screen what the user just did.
    it('a reply asked for before a command was answered is not shown after it', () =>
        with_page({ status: snapshot({ counts: queued(3) }) }, async (page) => {
            await clear_calls(page);
            await set_script(page, { status: { hold: true } });
            await tick(page);
            await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            assert.deepEqual(await command_calls(page), [['set_paused', { paused: true }, 2]]);
            assert.equal(await text_of(page, '#pause'), 'Resume');
            assert.equal(await text_of(page, '.summary span'), 'photos to upload (paused)');
            // The tick's reply, read before the pause, comes now.
            await release(page, 'status', { value: snapshot({ counts: queued(2) }) });
            assert.equal(await text_of(page, '#pause'), 'Resume');
            assert.equal(await text_of(page, '.summary b'), '3');
            await release(page, 'status', { value: snapshot({ counts: queued(2), paused: true }) });
            assert.equal(await text_of(page, '.summary b'), '2');
            assert.equal(await text_of(page, '#pause'), 'Resume');
        }));
});

// Each click on Pause/Resume turns over the program's state, never the label it read: with a status that
// takes long to come (a large store), the label has not changed by the second click.
describe('Pause and Resume', () => {
    it('fast clicks each take effect, in turn, before any snapshot comes', () =>
        with_page({ status: snapshot({ counts: queued(3) }) }, async (page) => {
            await set_script(page, { status: { hold: true }, set_paused: { hold: true } });
            await clear_calls(page);
            for (let i = 0; i < 3; i++) await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            // One at a time: the next click acts on what the program answered to the one before.
            assert.deepEqual(await command_calls(page), [['set_paused', { paused: true }, 2]]);
            await release(page, 'set_paused');
            assert.equal(await text_of(page, '#pause'), 'Resume');
            await release(page, 'set_paused');
            assert.equal(await text_of(page, '#pause'), 'Pause');
            await release(page, 'set_paused');
            assert.deepEqual(await command_calls(page), [
                ['set_paused', { paused: true }, 2],
                ['set_paused', { paused: false }, 2],
                ['set_paused', { paused: true }, 2],
            ]);
            assert.equal(await text_of(page, '#pause'), 'Resume');
        }));

    it('a click that fails leaves the state as it was for the next one', () =>
        with_page({ status: snapshot({ counts: queued(3) }), script: { set_paused: { error: 'database is locked' } } }, async (page) => {
            await clear_calls(page);
            await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            assert.equal(await text_of(page, '#pause'), 'Pause');
            await set_script(page, {});
            await set_status(page, snapshot({ counts: queued(3), paused: true }));
            await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            assert.deepEqual(await command_calls(page), [
                ['set_paused', { paused: true }, 2],
                ['set_paused', { paused: true }, 2],
            ]);
            assert.equal(await text_of(page, '#pause'), 'Resume');
        }));

    // The tray's Pause changes the program's state too; the page acts on it once shown.
    it('acts on the state the program last showed, whoever set it', () =>
        with_page({ status: snapshot({ counts: queued(3) }) }, async (page) => {
            await set_status(page, snapshot({ counts: queued(3), paused: true }));
            await tick(page);
            await clear_calls(page);
            await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            assert.deepEqual(await command_calls(page), [['set_paused', { paused: false }, 2]]);
        }));
});

describe("the user's place survives a redraw", () => {
    const two = [
        { event_code: 'a', event_name: 'Alpha', studio: '', link_name: '', active: true },
        { event_code: 'b', event_name: 'Beta', studio: '', link_name: '', active: true },
    ];
    const folder = (id, name, found) => ({
        id, path: `/data/${name}`, event_code: 'a', event_name: 'Alpha', kind: 'folder', found, uploaded: 0, waiting: found, failed: 0,
    });

    it('a half-typed link keeps its text, caret and focus while the page changes around it', () =>
        with_page({ status: snapshot() }, async (page) => {
            await page.click('#show-connect');
            await settle(page);
            // The form takes the focus as it appears.
            assert.equal(await page.evaluate(() => document.activeElement.name), 'link');
            await page.keyboard.type('https://app.zorbets.com/#/connect/zbt_half');
            await page.keyboard.press('ArrowLeft');
            await page.evaluate(() => {
                window.__field = document.activeElement;
            });
            await set_status(page, snapshot({ counts: queued(7) }));
            await clear_calls(page);
            await tick(page);
            assert.equal((await fake(page)).writes, 1);
            assert.equal(await text_of(page, '.summary b'), '7');
            const field = () =>
                page.evaluate(() => [
                    document.activeElement === window.__field,
                    window.__field.value,
                    window.__field.selectionStart,
                ]);
            assert.deepEqual(await field(), [true, 'https://app.zorbets.com/#/connect/zbt_half', 41]);
            // A redraw forced by an action elsewhere keeps it too.
            await set_status(page, snapshot({ counts: queued(8) }));
            await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            assert.equal(await text_of(page, '.summary b'), '8');
            assert.deepEqual(await field(), [true, 'https://app.zorbets.com/#/connect/zbt_half', 41]);
        }));

    it('a chosen event stays chosen while events come and go around it', () =>
        with_page({ status: snapshot({ connections: two }), script: { 'plugin:dialog|open': { value: '/data/shoot' } } }, async (page) => {
            await page.click('#add-folder');
            await settle(page);
            await page.selectOption('select[name=event]', 'b');
            await page.focus('select[name=event]');
            // A new event sorts before the chosen one, which moves down the list.
            const zero = { ...two[0], event_code: '0', event_name: 'Zero' };
            await set_status(page, snapshot({ counts: queued(7), connections: [zero, ...two] }));
            await tick(page);
            assert.equal(await text_of(page, '.summary b'), '7');
            assert.deepEqual(await texts_of(page, 'select[name=event] option'), ['Zero', 'Alpha', 'Beta']);
            assert.equal(await page.inputValue('select[name=event]'), 'b');
            assert.equal(await page.evaluate(() => document.activeElement.name), 'event');
            await clear_calls(page);
            await page.click('form#choose button[type=submit]');
            await settle(page);
            assert.deepEqual((await fake(page)).calls[0], ['add_source', { path: '/data/shoot', eventCode: 'b', kind: 'folder' }, 2]);
        }));

    it('keyboard focus stays on Pause while uploads change the page, and Enter pauses', () =>
        with_page({ status: snapshot({ counts: queued(3) }) }, async (page) => {
            for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement.id)) !== 'pause'; i++) {
                await page.keyboard.press('Tab');
            }
            const on_pause = () => page.evaluate(() => [document.activeElement.id, document.activeElement.matches(':focus-visible')]);
            assert.deepEqual(await on_pause(), ['pause', true]);
            // A failed photo brings "Retry" in before "Pause", and the counts change.
            await set_status(page, snapshot({ counts: { ...queued(2), failed: 1 } }));
            await clear_calls(page);
            await tick(page);
            assert.equal((await fake(page)).writes, 1);
            assert.equal(await page.locator('#retry').count(), 1);
            assert.deepEqual(await on_pause(), ['pause', true]);
            await page.keyboard.press('Enter');
            await settle(page);
            assert.deepEqual(await command_calls(page), [['set_paused', { paused: true }, 2]]);
        }));

    // A press before a redraw and its release after it: the same button, so the click happens.
    const presses = [
        {
            name: 'Pause, while "Retry" comes in beside it',
            before: snapshot({ counts: queued(3) }),
            after: snapshot({ counts: { ...queued(2), failed: 1 } }),
            press: '#pause',
            call: ['set_paused', { paused: true }, 2],
        },
        {
            name: 'Remove, while its own row and a row below change',
            before: snapshot({ sources: [folder(7, 'one', 2)] }),
            after: snapshot({ sources: [{ ...folder(7, 'one', 3), failed: 1 }, folder(9, 'two', 1)] }),
            press: '[data-remove="7"]',
            call: ['remove_source', { id: 7 }, 2],
        },
    ];
    for (const c of presses) {
        it(`a click on ${c.name}, completes`, () =>
            with_page({ status: c.before }, async (page) => {
                const box = await page.locator(c.press).boundingBox();
                await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
                await page.mouse.down();
                await set_status(page, c.after);
                await clear_calls(page);
                await tick(page);
                assert.equal((await fake(page)).writes, 1);
                await page.mouse.up();
                await settle(page);
                assert.deepEqual(await command_calls(page), [c.call]);
            }));
    }

    // Rows are the sources they show: a row that moves away from under a press takes the press with it,
    // so the release at the same spot clicks nothing rather than another folder's "Remove".
    it('a press on Remove never lands on the folder that moved under the pointer', () =>
        with_page({ status: snapshot({ sources: [folder(7, 'one', 2), folder(8, 'two', 2)] }) }, async (page) => {
            const box = await page.locator('[data-remove="8"]').boundingBox();
            await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.down();
            await set_status(page, snapshot({ sources: [folder(5, 'new', 1), folder(7, 'one', 2), folder(8, 'two', 2)] }));
            await clear_calls(page);
            await tick(page);
            assert.deepEqual(await texts_of(page, '.source .path'), ['new', 'one', 'two']);
            // Folder "one" is now where "two" was.
            const moved = await page.locator('[data-remove="7"]').boundingBox();
            assert.deepEqual([moved.x, moved.y], [box.x, box.y]);
            await page.mouse.up();
            await settle(page);
            assert.deepEqual(await command_calls(page), []);
        }));

    for (const [name, selector] of [
        ['the sign-in checkbox', '#autostart'],
        ['a button', '#pause'],
    ]) {
        it(`focus on ${name} does not hold the poll back`, () =>
            with_page({ status: snapshot() }, async (page) => {
                await page.focus(selector);
                await set_status(page, snapshot({ counts: queued(7) }));
                await tick(page);
                assert.equal(await text_of(page, '.summary b'), '7');
            }));
    }
});
