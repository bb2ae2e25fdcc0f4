// Checks the local peers from outside, the way the program meets them: every request is made by
// curl (a client we did not write), against a peer process started for this file.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const TOKEN = 'zu_' + 'A1b2C3d4E5f6G7h8I9j0-_x';
const OTHER = 'zu_' + 'OtherEventToken_0123456';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zu-peer-test-'));
let peer;
let addr;

function curl(args, { allowFail = false } = {}) {
    return new Promise((resolve, reject) => {
        execFile('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', ...args], { encoding: 'buffer', maxBuffer: 64 << 20 },
            (err, stdout, stderr) => {
                if (err && !allowFail) return reject(new Error(`curl ${args.join(' ')}: ${stderr}`));
                const text = stdout.toString('utf8');
                const cut = text.lastIndexOf('\n');
                resolve({ exit: err ? err.code : 0, status: Number(text.slice(cut + 1)), body: text.slice(0, cut) });
            });
    });
}

const auth = (token) => ['-H', `Authorization: Connector ${token}`];
const json = (value) => ['-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(value)];

async function call(method, route, { token = TOKEN, body, extra = [], allowFail = false } = {}) {
    const args = ['-X', method, ...(token === null ? [] : auth(token)), ...(body === undefined ? [] : json(body)), ...extra,
        addr.connector + route];
    const r = await curl(args, { allowFail });
    let parsed = null;
    try {
        parsed = JSON.parse(r.body);
    } catch { /* not JSON */ }
    return { ...r, json: parsed };
}

async function control(method, route, body) {
    const r = await curl(['-X', method, ...(body === undefined ? [] : json(body)), addr.control + route]);
    assert.equal(r.status, 200, `control ${route}: ${r.body}`);
    return JSON.parse(r.body);
}

function photo(name, size) {
    const file = path.join(scratch, name);
    // Random bytes where the content is compared; the two 25 MB-edge files only need their size.
    if (size > 4 << 20) {
        fs.writeFileSync(file, '');
        fs.truncateSync(file, size);
    } else {
        fs.writeFileSync(file, crypto.randomBytes(size));
    }
    return file;
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

async function targets(files) {
    const r = await call('POST', '/connect/upload-urls', { body: { files } });
    assert.equal(r.status, 200, r.body);
    return r.json.data.uploads;
}

// Posts a file to its target with curl's own multipart builder: the fields in order, then the file.
function post(target, file, { fields = target.fields, after = [], extra = [], type = 'image/jpeg' } = {}) {
    const args = [];
    for (const [k, v] of Array.isArray(fields) ? fields : Object.entries(fields)) args.push('--form-string', `${k}=${v}`);
    args.push('-F', `file=@${file};type=${type};filename=${path.basename(file)}`);
    for (const [k, v] of after) args.push('--form-string', `${k}=${v}`);
    return curl([...args, ...extra, target.url], { allowFail: true });
}

test.before(async () => {
    peer = spawn(process.execPath, [path.join(__dirname, 'peer.js'), '--quiet', '--exit-with-stdin',
        '--link', JSON.stringify({ token: TOKEN, event_code: 'EV-1', event_name: 'Wedding', studio: 'Studio A', link_name: 'Main' }),
        '--link', JSON.stringify({ token: OTHER, event_code: 'EV-2' })], { stdio: ['pipe', 'pipe', 'inherit'] });
    addr = await new Promise((resolve, reject) => {
        let text = '';
        peer.stdout.on('data', (d) => {
            text += d;
            if (text.includes('\n')) resolve(JSON.parse(text.split('\n')[0]));
        });
        peer.once('exit', (code) => reject(new Error(`peer exited with ${code}`)));
    });
    for (const [k, v] of Object.entries(addr)) {
        if (typeof v === 'string' && v.startsWith('http')) assert.match(v, /^http:\/\/127\.0\.0\.1:\d+$/, k);
    }
});

test.after(() => {
    peer.stdin.end();
    fs.rmSync(scratch, { recursive: true, force: true });
});

test.afterEach(() => control('POST', '/faults/clear', {}));

test('resolves a link and refuses every call without an active token', async () => {
    const ok = await call('GET', '/connect');
    assert.equal(ok.status, 200);
    assert.deepEqual(ok.json, { data: { event: { code: 'EV-1', name: 'Wedding' }, studio: 'Studio A', name: 'Main' } });

    await control('POST', '/links', { token: 'zu_TurnedOffLinkToken_42', event_code: 'EV-3', active: false });
    const refused = [
        ['no header', []],
        ['another scheme', ['-H', `Authorization: Bearer ${TOKEN}`]],
        ['scheme without its space', ['-H', `Authorization: Connector${TOKEN}`]],
        ['unknown token', auth('zu_UnknownTokenXXXXXXXXXX')],
        ['token in other case', auth(TOKEN.toUpperCase())],
        ['turned-off link', auth('zu_TurnedOffLinkToken_42')],
    ];
    const calls = [['GET', '/connect'], ['POST', '/connect/upload-urls', { files: [] }],
        ['POST', '/connect/upload-complete', { zorbet_uuids: [] }]];
    await Promise.all(refused.flatMap(([name, header]) => calls.map(async ([method, route, body]) => {
        const r = await call(method, route, { token: null, body, extra: header });
        assert.equal(r.status, 401, `${name} ${route}`);
        assert.equal(typeof r.json.message, 'string');
    })));
    // Turning a link off takes effect at once, and on again too.
    await control('POST', '/links', { token: TOKEN, event_code: 'EV-1', active: false });
    assert.equal((await call('GET', '/connect')).status, 401);
    await control('POST', '/links', { token: TOKEN, event_code: 'EV-1', active: true });
    assert.equal((await call('GET', '/connect')).status, 200);
});

test('refuses malformed requests with a message', async () => {
    const cases = [
        ['not JSON', ['-H', 'Content-Type: application/json', '--data-binary', '{files:'], 400],
        ['no JSON content type', ['-H', 'Content-Type: text/plain', '--data-binary', '{"files":[]}'], 415],
        ['files not an array', json({ files: {} }), 400],
        ['size as text', json({ files: [{ content_type: 'image/jpeg', filename: 'a.jpg', size: '5' }] }), 400],
        ['size fractional', json({ files: [{ content_type: 'image/jpeg', filename: 'a.jpg', size: 1.5 }] }), 400],
        ['no filename', json({ files: [{ content_type: 'image/jpeg', size: 5 }] }), 400],
    ];
    await Promise.all(cases.map(async ([name, extra, status]) => {
        const r = await call('POST', '/connect/upload-urls', { extra });
        assert.equal(r.status, status, name);
        assert.equal(typeof r.json.message, 'string', name);
    }));
    const r = await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: [1] } });
    assert.equal(r.status, 400);
    assert.equal((await call('GET', '/nowhere')).status, 404);
});

test('a photo posted with its target is stored byte for byte; missing names absent and wrong-size objects', async () => {
    const a = photo('a.jpg', 70000);
    const b = photo('b.png', 1234);
    const c = photo('c.jpg', 10);
    const ts = await targets([
        { content_type: 'image/jpeg', filename: 'a.jpg', size: 70000 },
        { content_type: 'image/png', filename: 'b.png', size: 1000 },   // announced size differs from the file
        { content_type: 'image/jpeg', filename: 'c.jpg', size: 10 },    // never posted
    ]);
    assert.equal(ts.length, 3);
    for (const t of ts) {
        assert.match(t.zorbet_uuid, /^[0-9a-f-]{36}$/);
        assert.equal(t.url, `${addr.storage}/${addr.bucket}`);
        assert.equal(t.fields.key, `events/EV-1/${t.zorbet_uuid}`);
        const policy = JSON.parse(Buffer.from(t.fields.Policy, 'base64').toString());
        assert.deepEqual(policy.conditions.filter(Array.isArray), [['content-length-range', 1, 26214400]]);
    }
    assert.equal(ts[1].fields['Content-Type'], 'image/png');

    assert.equal((await post(ts[0], a)).status, 204);
    assert.equal((await post(ts[1], b, { type: 'image/png' })).status, 204);
    // Another event's token cannot confirm these photos; a made-up id is missing too.
    const foreign = await call('POST', '/connect/upload-complete', { token: OTHER, body: { zorbet_uuids: [ts[0].zorbet_uuid] } });
    assert.deepEqual(foreign.json.data.missing, [ts[0].zorbet_uuid]);

    const ids = [...ts.map((t) => t.zorbet_uuid), 'made-up'];
    const done = await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: ids } });
    assert.equal(done.status, 200);
    assert.deepEqual(done.json.data.missing, [ts[1].zorbet_uuid, ts[2].zorbet_uuid, 'made-up']);

    const objects = await control('GET', '/objects');
    const stored = objects.find((o) => o.zorbet_uuid === ts[0].zorbet_uuid);
    assert.equal(stored.sha256, sha256(a));
    assert.equal(stored.content_type, 'image/jpeg');
    assert.equal(stored.filename, 'a.jpg');
    assert.equal(stored.confirmed, 1);

    const st = await control('GET', '/state');
    const rec = st.storage.find((s) => s.key === ts[0].fields.key);
    assert.deepEqual(rec.parts.map((p) => p.name), [...Object.keys(ts[0].fields), 'file']);
    assert.equal(rec.parts.at(-1).filename, 'a.jpg');
    assert.equal(rec.parts.at(-1).sha256, sha256(a));
    assert.equal(st.targets.find((t) => t.zorbet_uuid === ts[0].zorbet_uuid).confirmed, 1);
    const req = st.requests.find((r) => r.path === '/connect/upload-urls' && r.status === 200);
    assert.equal(req.authorization, `Connector ${TOKEN}`);
});

test('the storage front refuses what S3 would refuse, and stores nothing for it', async () => {
    const small = photo('small.jpg', 2000);
    const exact = photo('exact.jpg', 26214400);
    const big = photo('big.jpg', 26214401);
    await control('POST', '/settings', { target_expires_s: -60 });
    const [expired] = await targets([{ content_type: 'image/jpeg', filename: 'x.jpg', size: 2000 }]);
    await control('POST', '/settings', { target_expires_s: 3600 });
    const fresh = () => targets([{ content_type: 'image/jpeg', filename: 'x.jpg', size: 2000 }]).then((t) => t[0]);
    const flip = (hex) => (hex[0] === '0' ? '1' : '0') + hex.slice(1);

    const cases = [
        ['expired policy', expired, {}, 403, 'AccessDenied'],
        ['tampered signature', await fresh(), (t) => ({ fields: { ...t.fields, 'X-Amz-Signature': flip(t.fields['X-Amz-Signature']) } }),
            403, 'SignatureDoesNotMatch'],
        ['another key', await fresh(), (t) => ({ fields: { ...t.fields, key: t.fields.key + 'x' } }), 403, 'AccessDenied'],
        ['another content type', await fresh(), (t) => ({ fields: { ...t.fields, 'Content-Type': 'image/png' } }), 403, 'AccessDenied'],
        ['a field outside the policy', await fresh(), (t) => ({ fields: { ...t.fields, 'x-amz-meta-a': '1' } }), 403, 'AccessDenied'],
        ['a field missing', await fresh(), (t) => {
            const { 'Content-Type': _, ...rest } = t.fields;
            return { fields: rest };
        }, 403, 'AccessDenied'],
        ['a field twice', await fresh(), (t) => ({ fields: [...Object.entries(t.fields), ['key', t.fields.key]] }),
            400, 'InvalidArgument'],
        ['a part after the file', await fresh(), () => ({ after: [['x-ignore-a', '1']] }), 400, 'InvalidArgument'],
        ['no file', await fresh(), (t) => ({ noFile: true, fields: t.fields }), 400, 'InvalidArgument'],
        ['a file over 25 MB', await fresh(), () => ({ file: big }), 400, 'EntityTooLarge'],
    ];
    for (const [name, target, change, status, code] of cases) {
        const opts = typeof change === 'function' ? change(target) : change;
        let r;
        if (opts.noFile) {
            r = await curl([...Object.entries(opts.fields).flatMap(([k, v]) => ['--form-string', `${k}=${v}`]), target.url],
                { allowFail: true });
        } else {
            r = await post(target, opts.file || small, opts);
        }
        assert.equal(r.status, status, `${name}: ${r.body}`);
        assert.match(r.body, new RegExp(`<Code>${code}</Code>`), name);
        const done = await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: [target.zorbet_uuid] } });
        assert.deepEqual(done.json.data.missing, [target.zorbet_uuid], `${name} left an object`);
    }

    // The largest photo allowed passes, and so do ignored fields before the file.
    const [t] = await targets([{ content_type: 'image/jpeg', filename: 'exact.jpg', size: 26214400 }]);
    assert.equal((await post(t, exact, { fields: { 'x-ignore-note': 'n', ...t.fields } })).status, 204);
    const done = await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: [t.zorbet_uuid] } });
    assert.deepEqual(done.json.data.missing, []);
});

test('connector fault switches: storms, slow replies, dropped connections, short and cut replies, offline', async () => {
    const files = [{ content_type: 'image/jpeg', filename: 'a.jpg', size: 1 }, { content_type: 'image/jpeg', filename: 'b.jpg', size: 1 }];
    await control('POST', '/faults', { kind: 'connector_status', status: 429, count: 2 });
    assert.deepEqual([(await call('GET', '/connect')).status, (await call('GET', '/connect')).status,
        (await call('GET', '/connect')).status], [429, 429, 200]);

    // Until cleared, and only for the path named.
    await control('POST', '/faults', { kind: 'connector_status', status: 503, path: '/connect/upload-urls' });
    for (let i = 0; i < 3; i++) {
        const r = await call('POST', '/connect/upload-urls', { body: { files } });
        assert.equal(r.status, 503);
        assert.equal(typeof r.json.message, 'string');
    }
    assert.equal((await call('GET', '/connect')).status, 200);
    await control('POST', '/faults/clear', {});
    assert.equal((await call('POST', '/connect/upload-urls', { body: { files } })).status, 200);

    await control('POST', '/faults', { kind: 'connector_slow', delay_ms: 400, count: 1 });
    const t0 = Date.now();
    assert.equal((await call('GET', '/connect')).status, 200);
    assert.ok(Date.now() - t0 >= 400);

    await control('POST', '/faults', { kind: 'connector_drop', count: 1 });
    const dropped = await call('GET', '/connect', { allowFail: true });
    assert.ok([52, 56].includes(dropped.exit), `curl exit ${dropped.exit}`);  // empty reply, or reset
    assert.equal((await call('GET', '/connect')).status, 200);

    await control('POST', '/faults', { kind: 'connector_short', count: 1 });
    assert.equal((await targets(files)).length, 1);
    assert.equal((await targets(files)).length, 2);

    // The call is handled, its reply stops half-way: curl sees a partial transfer. Only the path named.
    await control('POST', '/faults', { kind: 'connector_cut', count: 1, path: '/connect/upload-complete' });
    assert.equal((await call('GET', '/connect')).status, 200);
    const cut = await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: ['not-issued'] }, allowFail: true });
    assert.equal(cut.exit, 18, `curl exit ${cut.exit}`);  // partial file
    assert.ok(cut.body.startsWith('{"data":{"mis'), cut.body);
    assert.equal(cut.json, null);
    const st = await control('GET', '/state');
    assert.equal(st.requests.filter((r) => r.cut).length, 1);
    assert.deepEqual(st.confirmations.at(-1).zorbet_uuids, ['not-issued']);
    const whole = await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: ['not-issued'] } });
    assert.deepEqual(whole.json, { data: { missing: ['not-issued'] } });

    await control('POST', '/offline', { offline: true });
    assert.equal((await call('GET', '/connect', { allowFail: true })).exit, 7);  // curl: could not connect
    await control('POST', '/offline', { offline: false });
    assert.equal((await call('GET', '/connect')).status, 200);

    const bad = await curl(['-X', 'POST', ...json({ kind: 'connector_status' }), addr.control + '/faults']);
    assert.equal(bad.status, 400);
});

test('storage fault switches: a 503 storm and a stalled upload store nothing', async () => {
    const file = photo('s.jpg', 5000);
    await control('POST', '/faults', { kind: 'storage_status', status: 503, count: 1 });
    const [t] = await targets([{ content_type: 'image/jpeg', filename: 's.jpg', size: 5000 }]);
    const r = await post(t, file);
    assert.equal(r.status, 503);
    assert.match(r.body, /<Code>SlowDown<\/Code>/);
    assert.deepEqual((await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: [t.zorbet_uuid] } })).json.data.missing,
        [t.zorbet_uuid]);
    assert.equal((await post(t, file)).status, 204);

    await control('POST', '/faults', { kind: 'storage_stall', count: 1 });
    const [u] = await targets([{ content_type: 'image/jpeg', filename: 's.jpg', size: 5000 }]);
    const stalled = await post(u, file, { extra: ['--max-time', '1'] });
    assert.equal(stalled.exit, 28);  // curl: operation timed out
    assert.deepEqual((await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: [u.zorbet_uuid] } })).json.data.missing,
        [u.zorbet_uuid]);
    let st = await control('GET', '/state');
    assert.ok(st.storage.some((s) => s.stalled));

    // A client cut off mid-upload leaves no partial object (s3rver alone would keep one).
    const big = photo('cut.jpg', 2 << 20);
    const [v] = await targets([{ content_type: 'image/jpeg', filename: 'cut.jpg', size: 2 << 20 }]);
    const cut = await post(v, big, { extra: ['--limit-rate', '512K', '--max-time', '1'] });
    assert.equal(cut.exit, 28);
    assert.deepEqual((await call('POST', '/connect/upload-complete', { body: { zorbet_uuids: [v.zorbet_uuid] } })).json.data.missing,
        [v.zorbet_uuid]);
    st = await control('GET', '/state');
    assert.equal(st.storage.find((s) => s.parts.some((p) => p.value === v.fields.key)).error, 'ClientAborted');
    assert.ok(!(await control('GET', '/objects')).some((o) => o.zorbet_uuid === v.zorbet_uuid));
});
