// Preview mode: the page in a plain browser, without the shell's bridge, on canned data.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, fake, settle, text_of, texts_of, with_open_page } from './harness.mjs';

const env = browser_for_file();

function with_preview(query, check) {
    return with_open_page(env, { query }, check);
}

async function click(page, selector) {
    await page.click(selector);
    await settle(page);
}

describe('preview mode', () => {
    it('opens on the main screen with the canned snapshot', () =>
        with_preview('', async (page) => {
            assert.equal(await page.evaluate(() => '__SHELL_INTERNALS__' in window), false);
            assert.equal(await text_of(page, 'div.source.card-found .path'), 'Memory card: EOS_DIGITAL');
            assert.equal(await text_of(page, 'div.source.card-found .muted.small'), '1,240 photos');
            const source = page.locator('.source:not(.card-found)');
            assert.equal(await source.locator('.path').textContent(), 'Tethered');
            assert.equal(await source.locator('.path').getAttribute('title'), '/Users/sample/Pictures/Tethered');
            assert.equal(await source.locator('.muted.small').textContent(), 'to Ash & Birch Wedding');
            assert.deepEqual(await source.locator('.row span').allTextContents(), ['312 of 1,241 photos uploaded', '1 failed']);
            assert.equal(await text_of(page, '.summary b'), '928');
            assert.equal(await text_of(page, '.summary span'), 'photos to upload');
            assert.equal(await page.locator('.bar i').getAttribute('style'), 'width:25%');
            const files = await texts_of(page, 'ul.files li');
            assert.equal(files.length, 18);
            assert.deepEqual(files.slice(0, 5), [
                'IMG_4315.JPGUploading…',
                'IMG_4314.JPGUploading…',
                'IMG_4313.JPGUploading…',
                'IMG_4312.JPGFailed: This file is no longer there. Was the card or drive removed?',
                'IMG_4311.JPGUploaded',
            ]);
            assert.equal(files[17], 'IMG_4298.JPGUploaded');
            assert.equal(await text_of(page, 'footer > span'), '48 photos skipped as already uploaded');
            assert.deepEqual(await texts_of(page, 'footer .right button'), ['Retry 1 failed', 'Open Zorbets', 'Pause']);
            assert.equal(await page.locator('.notice').count(), 0);
        }));

    for (const query of ['?first', '?first=1', '?a=b&first=']) {
        it(`"${query}" opens the first screen; any link connects`, () =>
            with_preview(query, async (page) => {
                assert.equal(await page.locator('form#connect.signin').count(), 1);
                await page.fill('input[name=link]', 'anything');
                await click(page, 'button[type=submit]');
                assert.equal(await page.locator('header').count(), 1);
                assert.equal(await text_of(page, '.summary b'), '928');
            }));
    }

    it('disconnecting the one event after the confirmation brings back the first screen', () =>
        with_preview('', async (page) => {
            await page.evaluate(() => {
                window.__fake.confirm_answer = false;
            });
            await click(page, '[data-disconnect]');
            assert.equal(await page.locator('header').count(), 1);
            await page.evaluate(() => {
                window.__fake.confirm_answer = true;
            });
            await click(page, '[data-disconnect]');
            assert.equal((await fake(page)).confirms.length, 2);
            assert.equal(await page.locator('form#connect.signin').count(), 1);
        }));

    it('Pause and Resume switch the button and the summary', () =>
        with_preview('', async (page) => {
            await click(page, '#pause');
            assert.equal(await text_of(page, '#pause'), 'Resume');
            assert.equal(await text_of(page, '.summary span'), 'photos to upload (paused)');
            await click(page, '#pause');
            assert.equal(await text_of(page, '#pause'), 'Pause');
            assert.equal(await text_of(page, '.summary span'), 'photos to upload');
        }));

    it('adding the fixed folder or the card clears the pending source but adds nothing', () =>
        with_preview('', async (page) => {
            const before_html = await page.locator('#app').innerHTML();
            await click(page, '#add-folder');
            assert.equal(await text_of(page, 'form#choose .path'), 'Tethered');
            assert.deepEqual(await texts_of(page, 'select[name=event] option'), ['Ash & Birch Wedding']);
            await click(page, 'form#choose button[type=submit]');
            assert.equal(await page.locator('form#choose').count(), 0);
            await click(page, '[data-card]');
            assert.equal(await text_of(page, 'form#choose .path'), 'Memory card: EOS_DIGITAL');
            assert.equal(await page.locator('[data-card]').count(), 0);
            await click(page, 'form#choose button[type=submit]');
            assert.equal(await page.locator('#app').innerHTML(), before_html);
        }));

    it('Remove, Retry and Open Zorbets change nothing', () =>
        with_preview('', async (page) => {
            const before_html = await page.locator('#app').innerHTML();
            for (const selector of ['[data-remove]', '#retry', '#open-web']) await click(page, selector);
            assert.equal(await page.locator('#app').innerHTML(), before_html);
            assert.equal(page.url().endsWith('/index.html'), true);
            assert.equal(page.context().pages().length, 1);
        }));

    it('the sign-in box can be ticked and nothing sets it back', () =>
        with_preview('', async (page) => {
            assert.equal(await page.locator('#autostart').isChecked(), false);
            await page.check('#autostart');
            await settle(page);
            await page.clock.runFor(3000);
            await settle(page);
            assert.equal(await page.locator('#autostart').isChecked(), true);
        }));
});
