// The look of the page: the layout at the window's opening and minimum sizes, light and dark, with
// a screenshot of each screen kept in the build folder for a person to look at.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, open_page, screenshot_path, settle, snapshot } from './harness.mjs';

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
