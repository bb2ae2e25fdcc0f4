// The page as a screen reader reads it, in Chromium's own accessibility tree (through the DevTools
// protocol): buttons that say what they act on, progress as progress bars with their values, the
// summary as one phrase, and the notice in a status region that is there before anything is said in it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, set_status, snapshot, tick, with_open_page } from './harness.mjs';

const env = browser_for_file();

const events = [
    { event_code: 'gala', event_name: 'Spring Gala', studio: 'North', link_name: 'Mac', active: true },
    { event_code: 'beta', event_name: 'Beta Party', studio: 'South', link_name: 'Mac', active: false },
];
const source = (id, path, s) => ({
    id, path, event_code: 'gala', event_name: 'Spring Gala', kind: 'folder', found: 0, uploaded: 0, waiting: 0, failed: 0, ...s,
});
const status = snapshot({
    connections: events,
    paused: true,
    session_uploaded: 522,
    counts: { queued: 226, uploading: 2, uploaded: 522, failed: 0, skipped: 0, rejected: 0 },
    sources: [
        source(1, '/data/photos01', { found: 750, uploaded: 522, waiting: 228 }),
        source(2, '/data/photos02', {}),
        source(3, '/media/ana/EOS_DIGITAL/DCIM', { kind: 'card', found: 4, uploaded: 4 }),
    ],
    cards: [{ path: '/media/ana/CARD2/DCIM', name: 'CARD2', photos: 10 }],
});

// The tree's nodes that are not ignored, in no set order: role, name, value and the properties asked for, with the
// text of the static texts below each.
async function tree(page) {
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const by_id = new Map(nodes.map((n) => [n.nodeId, n]));
    const text_below = (n) =>
        (n.childIds ?? []).flatMap((id) => {
            const child = by_id.get(id);
            if (!child) return [];
            return child.role?.value === 'StaticText' ? [child.name.value] : text_below(child);
        });
    return nodes
        .filter((n) => !n.ignored)
        .map((n) => ({
            role: n.role?.value,
            name: n.name?.value ?? '',
            value: n.value?.value,
            props: Object.fromEntries((n.properties ?? []).map((p) => [p.name, p.value.value])),
            text: text_below(n).join(''),
        }));
}

const of_role = (nodes, role) => nodes.filter((n) => n.role === role);

describe('screen readers in Chromium', () => {
    it('buttons name what they act on; progress, summary and texts are reachable', () =>
        with_open_page(env, { status }, async (page) => {
            const nodes = await tree(page);
            const buttons = of_role(nodes, 'button').map((n) => n.name);
            for (const name of [
                'Remove photos01',
                'Remove photos02',
                'Stop Card: EOS_DIGITAL',
                'Upload this card: CARD2',
                'Disconnect Spring Gala',
                'Disconnect Beta Party',
                'Add a folder',
                'Resume',
            ]) {
                assert.ok(buttons.includes(name), `no button "${name}" in ${JSON.stringify(buttons)}`);
            }
            const bars = of_role(nodes, 'progressbar').map((n) => [n.name, n.value, n.props.valuemin, n.props.valuemax, n.text]);
            assert.deepEqual(bars.sort(), [
                ['Card: EOS_DIGITAL', 4, 0, 4, '4 photos uploaded'],
                ['Uploaded this session', 70, 0, 100, ''],
                ['photos01', 522, 0, 750, '522 of 750 photos uploaded'],
            ]);
            const [summary] = of_role(nodes, 'group');
            assert.deepEqual([summary.name, summary.text], ['228 photos to upload (paused)', '228photos to upload (paused)']);
            // A source without photos is plain text, no progress bar.
            assert.ok(nodes.some((n) => n.role === 'StaticText' && n.name === 'No photos here yet'));
        }));

    // A live region announces what changes inside it: one that comes with its text is often never read.
    it('the notice comes into a status region that was there before it', () =>
        with_open_page(env, { status }, async (page) => {
            const [empty] = of_role(await tree(page), 'status');
            assert.deepEqual([empty.props.live, empty.text], ['polite', '']);
            await page.evaluate(() => {
                window.__region = document.querySelector('[role=status]');
            });
            const notice = "Can't read /data/photos02 (Permission denied): photos there aren't uploaded.";
            await set_status(page, { ...status, notice });
            await tick(page);
            assert.equal(await page.evaluate(() => document.querySelector('[role=status]') === window.__region), true);
            const [region] = of_role(await tree(page), 'status');
            assert.deepEqual([region.props.live, region.text], ['polite', notice]);
        }));
});
