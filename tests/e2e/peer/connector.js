// The local connector service: resolves upload links, hands out one presigned storage POST per photo
// and checks confirmed photos against the bucket. Every call needs "Authorization: Connector <token>"
// with the token of an active link; anything else is answered 401.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const { HeadObjectCommand } = require('@aws-sdk/client-s3');
const { createPresignedPost } = require('@aws-sdk/s3-presigned-post');
const { MAX_FILE } = require('./front');

const MAX_REQUEST = 1024 * 1024;

function sendJson(res, status, value) {
    const body = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
}

function readBody(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        req.on('data', (d) => {
            size += d.length;
            if (size > MAX_REQUEST) {
                reject(Object.assign(new Error('too large'), { status: 413 }));
                req.destroy();
                return;
            }
            chunks.push(d);
        });
        req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        req.on('error', reject);
    });
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Reads the upload-urls request: {"files": [{"content_type", "filename", "size"}, ...]}.
function readFiles(body) {
    if (!isObject(body) || !Array.isArray(body.files)) return null;
    for (const f of body.files) {
        if (!isObject(f) || typeof f.content_type !== 'string' || typeof f.filename !== 'string' ||
            !Number.isSafeInteger(f.size) || f.size < 0) {
            return null;
        }
    }
    return body.files;
}

function createConnector({ state, faults, presignClient, storageClient, bucket, settings, clock = Date.now }) {
    // Whether the bucket holds the target's object with the size announced for it.
    const stored = async (target) => {
        try {
            const head = await storageClient.send(new HeadObjectCommand({ Bucket: bucket, Key: target.key }));
            return head.ContentLength === target.size;
        } catch (e) {
            if (e.$metadata && e.$metadata.httpStatusCode === 404) return false;
            throw e;
        }
    };

    const routes = {
        'GET /connect': async (link) => ({
            data: {
                event: { code: link.event_code, name: link.event_name },
                studio: link.studio,
                name: link.link_name,
            },
        }),

        'POST /connect/upload-urls': async (link, body, path) => {
            const files = readFiles(body);
            if (!files) return { status: 400, message: 'The upload request is not valid.' };
            const uploads = [];
            for (const f of files) {
                const zorbet_uuid = crypto.randomUUID();
                const key = `events/${link.event_code}/${zorbet_uuid}`;
                const post = await createPresignedPost(presignClient, {
                    Bucket: bucket,
                    Key: key,
                    Conditions: [['content-length-range', 1, MAX_FILE]],
                    Fields: { 'Content-Type': f.content_type },
                    Expires: settings.target_expires_s,
                });
                state.targets.set(zorbet_uuid, {
                    zorbet_uuid, key, event_code: link.event_code, filename: f.filename,
                    content_type: f.content_type, size: f.size, issued_at: clock(), confirmed: 0,
                });
                uploads.push({ zorbet_uuid, url: post.url, fields: post.fields });
            }
            if (faults.take('connector_short', path)) uploads.pop();
            return { data: { uploads } };
        },

        'POST /connect/upload-complete': async (link, body) => {
            if (!isObject(body) || !Array.isArray(body.zorbet_uuids) ||
                !body.zorbet_uuids.every((id) => typeof id === 'string')) {
                return { status: 400, message: 'The confirmation is not valid.' };
            }
            const missing = [];
            for (const id of body.zorbet_uuids) {
                const target = state.targets.get(id);
                if (!target || target.event_code !== link.event_code || !(await stored(target))) {
                    missing.push(id);
                } else {
                    target.confirmed += 1;
                }
            }
            state.confirmations.push({ at: clock(), event_code: link.event_code, zorbet_uuids: body.zorbet_uuids, missing });
            return { data: { missing } };
        },
    };

    const server = http.createServer(async (req, res) => {
        const path = req.url.split('?')[0];
        const entry = { at: clock(), method: req.method, path, authorization: req.headers.authorization || null,
            content_type: req.headers['content-type'] || null, user_agent: req.headers['user-agent'] || null,
            body: null, status: 0 };
        state.requests.push(entry);
        const answer = (status, value) => {
            entry.status = status;
            if (faults.take('connector_cut', path)) {
                // The call was handled; its reply is lost half-way, as behind a proxy that gives up.
                entry.cut = true;
                const body = Buffer.from(JSON.stringify(value));
                res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
                res.write(body.subarray(0, Math.floor(body.length / 2)), () => req.socket.destroy());
                return;
            }
            sendJson(res, status, value);
        };
        try {
            entry.body = await readBody(req);
            if (faults.take('connector_drop', path)) {
                entry.status = -1;
                req.socket.destroy();
                return;
            }
            const slow = faults.take('connector_slow', path);
            if (slow) await new Promise((r) => setTimeout(r, slow.delay_ms));
            const storm = faults.take('connector_status', path);
            if (storm) {
                const message = storm.status === 429 ? 'Too many requests. Try again shortly.' : 'The service is busy.';
                return answer(storm.status, { message: storm.message || message });
            }
            const route = routes[`${req.method} ${path}`];
            if (!route) return answer(404, { message: 'Not found.' });

            const auth = req.headers.authorization || '';
            const token = auth.startsWith('Connector ') ? auth.slice('Connector '.length) : null;
            const link = token !== null ? state.links.get(token) : undefined;
            if (!link || !link.active) return answer(401, { message: 'This upload link is not active.' });

            let body = null;
            if (req.method === 'POST') {
                if (!/^application\/json\b/i.test(req.headers['content-type'] || '')) {
                    return answer(415, { message: 'Send JSON.' });
                }
                try {
                    body = JSON.parse(entry.body);
                } catch {
                    return answer(400, { message: 'The request is not valid JSON.' });
                }
            }
            const out = await route(link, body, path);
            if (out.status) return answer(out.status, { message: out.message });
            return answer(200, out);
        } catch (e) {
            if (res.headersSent || res.destroyed) return;
            answer(e.status || 500, { message: 'Internal error.' });
        }
    });
    return server;
}

module.exports = { createConnector };
