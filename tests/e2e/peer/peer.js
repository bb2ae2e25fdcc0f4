#!/usr/bin/env node
// The local peers of the end-to-end tests and the demo, all on 127.0.0.1 with ports the system picks
// (unless given): s3rver as the storage, the strict storage front before it, the connector service,
// and a control endpoint for the tests (links, fault switches, records, the bucket's objects).
//
// Prints one JSON line with the addresses once everything listens (and writes it to --ready-file).
// Ends on SIGTERM or SIGINT; a bucket folder it made itself is removed then.
//
// Control endpoint (JSON in and out):
//   GET  /state              links, issued targets, connector requests, storage uploads, confirmations, faults
//   GET  /objects            the bucket's objects: key, size, sha256, content_type, zorbet_uuid, and from
//                            the target request: filename, announced_size, confirmed (times confirmed)
//   POST /links              {token, event_code, event_name, studio, link_name, active}: add or change a link
//   POST /faults             {kind, count?, status?, delay_ms?, path?}: arm a fault switch (faults.js)
//   POST /faults/clear       disarm every switch and end stalled uploads
//   POST /offline            {offline: true|false}: stop or resume listening on the connector's port
//   POST /settings           {target_expires_s}: lifetime of the targets issued from now on
'use strict';

process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const S3rver = require('s3rver');
const { S3Client, ListObjectsV2Command, GetObjectCommand } = require('@aws-sdk/client-s3');
const { Faults } = require('./faults');
const { createFront } = require('./front');
const { createConnector } = require('./connector');

const HOST = '127.0.0.1';
const REGION = 'us-east-1';
const TOKEN_RE = /^zu_[A-Za-z0-9_-]{18,}$/;

function listen(server, port) {
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, HOST, () => {
            server.off('error', reject);
            resolve(server.address().port);
        });
    });
}

function readJson(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        req.on('data', (d) => chunks.push(d));
        req.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            try {
                resolve(text ? JSON.parse(text) : {});
            } catch (e) {
                reject(e);
            }
        });
        req.on('error', reject);
    });
}

function validLink(l) {
    return l && typeof l.token === 'string' && TOKEN_RE.test(l.token) && typeof l.event_code === 'string' && l.event_code;
}

async function main() {
    const { values: opts } = parseArgs({
        options: {
            dir: { type: 'string' },
            bucket: { type: 'string', default: 'photos' },
            'ready-file': { type: 'string' },
            link: { type: 'string', multiple: true, default: [] },
            fault: { type: 'string', multiple: true, default: [] },
            'connector-port': { type: 'string', default: '0' },
            'storage-port': { type: 'string', default: '0' },
            's3rver-port': { type: 'string', default: '0' },
            'control-port': { type: 'string', default: '0' },
            quiet: { type: 'boolean', default: false },
            'exit-with-stdin': { type: 'boolean', default: false },
            // Targets point at s3rver itself, without the strict front: for benchmarks that measure
            // several uploaders against the same storage and nothing of ours in between.
            'direct-storage': { type: 'boolean', default: false },
        },
    });
    const bucket = opts.bucket;
    const ownDir = !opts.dir;
    const directory = opts.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'zu-s3rver-'));
    fs.mkdirSync(directory, { recursive: true });

    const state = { links: new Map(), targets: new Map(), requests: [], storage: [], confirmations: [] };
    const faults = new Faults();
    const settings = { target_expires_s: 3600 };
    for (const text of opts.link) {
        const l = JSON.parse(text);
        if (!validLink(l)) throw new Error(`--link needs token (zu_ and 21+ characters) and event_code: ${text}`);
        state.links.set(l.token, { event_name: '', studio: '', link_name: '', active: true, ...l });
    }
    for (const text of opts.fault) faults.arm(JSON.parse(text));

    const s3rver = new S3rver({ address: HOST, port: Number(opts['s3rver-port']), silent: true, directory,
        configureBuckets: [{ name: bucket }] });
    const { port: s3rverPort } = await s3rver.run();

    // The storage front signs with keys of this run only; s3rver itself takes its fixed default keys.
    const credentials = { accessKeyId: 'ZU' + crypto.randomBytes(9).toString('hex').toUpperCase(),
        secretAccessKey: crypto.randomBytes(30).toString('base64') };
    const front = createFront({ bucket, credentials, region: REGION, s3rverPort, faults, state });
    const storagePort = await listen(front, Number(opts['storage-port']));

    const sdkOptions = { region: REGION, forcePathStyle: true, requestChecksumCalculation: 'WHEN_REQUIRED',
        responseChecksumValidation: 'WHEN_REQUIRED' };
    const targetPort = opts['direct-storage'] ? s3rverPort : storagePort;
    const presignClient = new S3Client({ ...sdkOptions, endpoint: `http://${HOST}:${targetPort}`, credentials });
    const storageClient = new S3Client({ ...sdkOptions, endpoint: `http://${HOST}:${s3rverPort}`,
        credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' } });

    let connector = createConnector({ state, faults, presignClient, storageClient, bucket, settings });
    const connectorPort = await listen(connector, Number(opts['connector-port']));
    let offline = false;

    const objects = async () => {
        const out = [];
        let token;
        do {
            const page = await storageClient.send(new ListObjectsV2Command({ Bucket: bucket, ContinuationToken: token }));
            for (const o of page.Contents || []) {
                const got = await storageClient.send(new GetObjectCommand({ Bucket: bucket, Key: o.Key }));
                const bytes = Buffer.from(await got.Body.transformToByteArray());
                const zorbet_uuid = o.Key.split('/').pop();
                const target = state.targets.get(zorbet_uuid) || {};
                out.push({ key: o.Key, size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
                    content_type: got.ContentType || null, zorbet_uuid, filename: target.filename ?? null,
                    announced_size: target.size ?? null, confirmed: target.confirmed ?? 0 });
            }
            token = page.IsTruncated ? page.NextContinuationToken : undefined;
        } while (token);
        return out;
    };

    const control = http.createServer(async (req, res) => {
        const send = (status, value) => {
            const body = JSON.stringify(value);
            res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
            res.end(body);
        };
        try {
            const route = `${req.method} ${req.url.split('?')[0]}`;
            const body = req.method === 'POST' ? await readJson(req) : null;
            switch (route) {
                case 'GET /state':
                    return send(200, {
                        links: [...state.links.entries()].map(([token, l]) => ({ ...l, token })),
                        targets: [...state.targets.values()],
                        requests: state.requests, storage: state.storage, confirmations: state.confirmations,
                        faults: faults.list(), offline, settings,
                    });
                case 'GET /objects':
                    return send(200, await objects());
                case 'POST /links': {
                    if (!validLink(body)) return send(400, { error: 'token (zu_ and 21+ characters) and event_code needed' });
                    const old = state.links.get(body.token) || { event_name: '', studio: '', link_name: '', active: true };
                    state.links.set(body.token, { ...old, ...body });
                    return send(200, state.links.get(body.token));
                }
                case 'POST /faults':
                    faults.arm(body);
                    return send(200, faults.list());
                case 'POST /faults/clear':
                    faults.clear();
                    front.releaseStalled();
                    return send(200, []);
                case 'POST /offline':
                    if (body.offline && !offline) {
                        offline = true;
                        await new Promise((r) => {
                            connector.close(() => r());
                            connector.closeAllConnections();
                        });
                    } else if (!body.offline && offline) {
                        connector = createConnector({ state, faults, presignClient, storageClient, bucket, settings });
                        await listen(connector, connectorPort);
                        offline = false;
                    }
                    return send(200, { offline });
                case 'POST /settings':
                    if (body.target_expires_s !== undefined) {
                        if (!Number.isInteger(body.target_expires_s)) return send(400, { error: 'target_expires_s: integer' });
                        settings.target_expires_s = body.target_expires_s;
                    }
                    return send(200, settings);
                default:
                    return send(404, { error: 'no such control call' });
            }
        } catch (e) {
            send(400, { error: e.message });
        }
    });
    const controlPort = await listen(control, Number(opts['control-port']));

    const ready = {
        connector: `http://${HOST}:${connectorPort}`,
        storage: `http://${HOST}:${storagePort}`,
        s3rver: `http://${HOST}:${s3rverPort}`,
        control: `http://${HOST}:${controlPort}`,
        bucket, directory, pid: process.pid,
    };
    if (opts['ready-file']) {
        fs.writeFileSync(opts['ready-file'] + '.tmp', JSON.stringify(ready) + '\n');
        fs.renameSync(opts['ready-file'] + '.tmp', opts['ready-file']);
    }
    process.stdout.write(JSON.stringify(ready) + '\n');

    let stopping = false;
    const stop = async () => {
        if (stopping) return;
        stopping = true;
        front.releaseStalled();
        for (const s of [connector, front, control]) {
            s.closeAllConnections();
            s.close();
        }
        await s3rver.close().catch(() => {});
        if (ownDir) fs.rmSync(directory, { recursive: true, force: true });
        process.exit(0);
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
    // With --exit-with-stdin it ends when its parent closes the pipe (tests): no orphaned peer.
    if (opts['exit-with-stdin']) {
        process.stdin.on('end', stop);
        process.stdin.on('error', stop);
        process.stdin.resume();
    }
    if (!opts.quiet) process.stderr.write(`peer: connector ${ready.connector}, storage ${ready.storage}\n`);
}

main().catch((e) => {
    process.stderr.write(`peer: ${e.stack || e}\n`);
    process.exit(1);
});
