// The refresh: the forced first render, the once-a-second poll, the typing rule and the comparison
// with the markup last written.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
    browser_for_file, clear_calls, fake, release, set_script, set_status, settle, snapshot, text_of, tick,
    with_open_page,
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
            assert.equal(writes, 1);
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
            // The autofocused link input now holds the poll back; leave it so the poll may write.
            await page.locator('input[name=link]').evaluate((input) => input.blur());
            await set_status(page, snapshot());
            await tick(page);
            assert.equal(await page.locator('header').count(), 1);
        }));

    it('a failing first status leaves the page blank and never polls', () =>
        with_page({ status: snapshot(), script: { status: { error: 'database is locked' } } }, async (page) => {
            assert.equal(await page.locator('#app').innerHTML(), '');
            await set_script(page, {});
            await tick(page);
            await tick(page);
            assert.equal(await status_calls(page), 1);
            assert.equal(await page.locator('#app').innerHTML(), '');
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

    it('ticks do not wait for each other and the last reply to arrive decides', () =>
        with_page({ status: snapshot() }, async (page) => {
            await set_script(page, { status: { hold: true } });
            await tick(page);
            await tick(page);
            assert.equal((await fake(page)).held, 2);
            // The second tick's reply comes first, then the first tick's (older) one.
            await page.evaluate(() => {
                const [first, second] = window.__fake.held;
                window.__fake.held = [second, first];
            });
            await release(page, 'status', { value: snapshot({ counts: queued(9) }) });
            assert.equal(await text_of(page, '.summary b'), '9');
            await release(page, 'status', { value: snapshot({ counts: queued(5) }) });
            assert.equal(await text_of(page, '.summary b'), '5');
        }));
});

describe('typing holds the poll back', () => {
    it('a half-typed link survives the poll; a forced render after a click replaces it', () =>
        with_page({ status: snapshot() }, async (page) => {
            await page.click('#show-connect');
            await settle(page);
            await page.fill('input[name=link]', 'https://app.zorbets.com/#/connect/zbt_half');
            await set_status(page, snapshot({ counts: queued(7) }));
            await clear_calls(page);
            await tick(page);
            await tick(page);
            assert.equal((await fake(page)).writes, 0);
            assert.equal(await page.inputValue('input[name=link]'), 'https://app.zorbets.com/#/connect/zbt_half');
            assert.equal(await text_of(page, '.summary b'), 'Up to date');
            // A click elsewhere (focus stays in the input) forces the redraw.
            assert.equal(await page.evaluate(() => document.activeElement.name), 'link');
            await page.locator('#pause').dispatchEvent('click');
            await settle(page);
            assert.equal(await text_of(page, '.summary b'), '7');
            assert.equal(await page.inputValue('input[name=link]'), '');
        }));

    it('an open event choice survives the poll', () =>
        with_page(
            {
                status: snapshot({
                    connections: [
                        { event_code: 'a', event_name: 'Alpha', studio: '', link_name: '', active: true },
                        { event_code: 'b', event_name: 'Beta', studio: '', link_name: '', active: true },
                    ],
                }),
                script: { 'plugin:dialog|open': { value: '/data/shoot' } },
            },
            async (page) => {
                await page.click('#add-folder');
                await settle(page);
                await page.selectOption('select[name=event]', 'b');
                await page.focus('select[name=event]');
                await set_status(page, snapshot({ counts: queued(7), connections: (await fake(page)).status.connections }));
                await clear_calls(page);
                await tick(page);
                assert.equal((await fake(page)).writes, 0);
                assert.equal(await page.inputValue('select[name=event]'), 'b');
            },
        ));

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
