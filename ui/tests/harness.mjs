// Test harness for the page: serves ui/dist on a loopback port, starts Debian's Chromium headless
// through playwright-core, and opens the page either in preview mode or with a fake shell bridge
// injected before the page's script runs. Time is frozen: the poll only ticks when a test says so.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before } from 'node:test';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serve_dist } from '../serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.ZU_UI_DIST ?? path.join(here, '..', 'dist');
export const SCREENSHOT_DIR = process.env.ZU_SCREENSHOT_DIR ?? path.join(here, '..', 'test-results', 'screenshots');

const CHROMIUM_FLAGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

async function start() {
    const server = await serve_dist(DIST);
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
    const origin = `http://127.0.0.1:${server.address().port}`;
    return {
        origin,
        browser,
        async stop() {
            await browser.close();
            await new Promise((resolve) => server.close(resolve));
        },
    };
}

// One page server and browser for a whole test file: started before its first test and stopped after
// its last. The object returned is filled in by the time a test runs.
export function browser_for_file() {
    const env = {};
    before(async () => {
        Object.assign(env, await start());
    });
    after(async () => {
        await env.stop?.();
    });
    return env;
}

// The fake bridge, installed in the page before its script runs. Every call is recorded as
// [cmd, args, number of arguments]. Replies come from `script`: per command a value, an error
// (rejection) or "hold" (the test resolves it later); "status" answers window.__fake.status.
function install_fake_bridge() {
    const fake = {
        status: null,
        calls: [],
        script: {},
        held: [],
        writes: 0,
        markup: '',
        alerts: [],
        confirms: [],
        confirm_answer: true,
    };
    window.__fake = fake;
    window.__SHELL_INTERNALS__ = {
        invoke(cmd, args, ...rest) {
            fake.calls.push([cmd, structuredClone(args), 2 + rest.length]);
            const plan = Object.hasOwn(fake.script, cmd) ? fake.script[cmd] : { value: null };
            if (cmd === 'status' && !Object.hasOwn(fake.script, cmd)) {
                return Promise.resolve(structuredClone(fake.status));
            }
            if (plan.hold) {
                return new Promise((resolve, reject) => fake.held.push({ cmd, resolve, reject }));
            }
            if (Object.hasOwn(plan, 'error')) return Promise.reject(plan.error);
            return Promise.resolve(plan.value);
        },
    };
    window.alert = (text) => fake.alerts.push(text);
    window.confirm = (text) => {
        fake.confirms.push(text);
        return fake.confirm_answer;
    };
    // Count writes of the page's markup, to tell a redraw from a left-alone document: the page parses
    // each new markup into a detached copy of #app, then morphs #app into it.
    const setter = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML').set;
    Object.defineProperty(Element.prototype, 'innerHTML', {
        ...Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML'),
        set(value) {
            if (this.id === 'app') {
                fake.writes += 1;
                fake.markup = value;
            }
            setter.call(this, value);
        },
    });
}

// Preview mode keeps the browser's own dialogs; record them without blocking.
function install_preview_spies() {
    const spy = { alerts: [], confirms: [], confirm_answer: true };
    window.__fake = spy;
    window.alert = (text) => spy.alerts.push(text);
    window.confirm = (text) => {
        spy.confirms.push(text);
        return spy.confirm_answer;
    };
}

// Opens a page, runs check on it, requires that the page raised no error, and closes it.
export async function with_open_page(env, options, check) {
    const opened = await open_page(env, options);
    try {
        await check(opened.page);
        assert.deepEqual(opened.errors, []);
    } finally {
        await opened.close();
    }
}

// Opens a page with frozen time. With `status` a fake bridge answers; without it, preview mode.
export async function open_page(env, { status, script = {}, query = '', viewport, colorScheme } = {}) {
    const context = await env.browser.newContext({
        viewport: viewport ?? { width: 940, height: 660 },
        colorScheme: colorScheme ?? 'light',
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    // The installed clock runs until paused, and pausing cannot go back: a minute of slack for a loaded
    // machine. Nothing is loaded yet, so nothing runs in that minute.
    await page.clock.install({ time: new Date('2026-06-01T09:59:01Z') });
    await page.clock.pauseAt(new Date('2026-06-01T10:00:01Z'));
    if (status !== undefined) {
        await page.addInitScript(install_fake_bridge);
        await page.addInitScript(
            ([s, sc]) => {
                window.__fake.status = s;
                window.__fake.script = sc;
            },
            [status, script],
        );
    } else {
        await page.addInitScript(install_preview_spies);
    }
    await page.goto(`${env.origin}/index.html${query}`);
    await settle(page);
    return {
        page,
        errors,
        async close() {
            await context.close();
        },
    };
}

// Lets every pending reply and the renders waiting on it run to their end. Promise chains finish in
// microtasks; a message-channel task runs after them (the frozen clock does not hold it back).
export async function settle(page) {
    for (let i = 0; i < 3; i++) {
        await page.evaluate(
            () =>
                new Promise((resolve) => {
                    const channel = new MessageChannel();
                    channel.port1.onmessage = () => resolve();
                    channel.port2.postMessage(0);
                }),
        );
    }
}

// One poll tick.
export async function tick(page) {
    await page.clock.runFor(1000);
    await settle(page);
}

// The fake's record; held calls are given as their count.
export const fake = (page) =>
    page.evaluate(() => structuredClone({ ...window.__fake, held: window.__fake.held?.length ?? 0 }));

export async function set_status(page, status) {
    await page.evaluate((s) => {
        window.__fake.status = s;
    }, status);
}

export async function set_script(page, script) {
    await page.evaluate((s) => {
        window.__fake.script = s;
    }, script);
}

export async function clear_calls(page) {
    await page.evaluate(() => {
        window.__fake.calls = [];
        window.__fake.writes = 0;
    });
}

// The calls other than "status", which the poll makes all the time.
export async function command_calls(page) {
    const { calls } = await fake(page);
    return calls.filter(([cmd]) => cmd !== 'status');
}

// Resolves (or rejects) the oldest held call of `cmd`.
export async function release(page, cmd, { value = null, error } = {}) {
    await page.evaluate(
        ([c, v, e, has_error]) => {
            const at = window.__fake.held.findIndex((h) => h.cmd === c);
            if (at < 0) throw new Error(`no held call of ${c}`);
            const [held] = window.__fake.held.splice(at, 1);
            if (has_error) held.reject(e);
            else held.resolve(v);
        },
        [cmd, value, error, error !== undefined],
    );
    await settle(page);
}

export const text_of = (page, selector) => page.locator(selector).first().textContent();
export const texts_of = (page, selector) => page.locator(selector).allTextContents();

export function screenshot_path(name) {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    return path.join(SCREENSHOT_DIR, `${name}.png`);
}

// A snapshot with one active connection and nothing else; tests override what they look at.
export function snapshot(overrides = {}) {
    return {
        connections: [
            { event_code: 'ev-1', event_name: 'Spring Gala', studio: 'North Studio', link_name: 'Mac', active: true },
        ],
        paused: false,
        notice: '',
        counts: { queued: 0, uploading: 0, uploaded: 0, failed: 0, skipped: 0, rejected: 0 },
        session_uploaded: 0,
        sources: [],
        cards: [],
        recent: [],
        ...overrides,
    };
}
