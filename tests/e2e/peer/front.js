// The strict storage front: takes browser-style POST uploads, checks them as S3 would (policy.js),
// records the parts it received in their order, and passes accepted forms byte for byte to s3rver,
// which stores them. Nothing reaches s3rver unless the whole form arrived and passed, so a cut-off
// upload never leaves a partial object behind.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const busboy = require('busboy');
const { checkPostForm, PostRejected, errorXml } = require('./policy');

const MAX_FILE = 26214400;
const MAX_BODY = MAX_FILE + 1024 * 1024;  // the largest photo plus room for the text fields

function createFront({ bucket, credentials, region, s3rverPort, faults, state, clock = Date.now }) {
    const stalled = new Set();

    const reply = (res, status, code, message) => {
        const body = errorXml(code, message);
        res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
    };

    const server = http.createServer((req, res) => {
        const path = req.url.split('?')[0];
        const record = { at: clock(), method: req.method, path, parts: [], status: 0, error: '',
            authorization: req.headers.authorization || null, user_agent: req.headers['user-agent'] || null,
            content_length: req.headers['content-length'] || null };
        state.storage.push(record);
        // A client that went away mid-form is recorded as such, whatever the parser made of the rest.
        const finish = (status, code = '', message = '') => {
            if (record.error === 'ClientAborted') return;
            record.status = status;
            record.error = code;
            if (code) reply(res, status, code, message);
        };
        req.on('close', () => {
            if (!req.complete && !record.stalled) {
                record.status = -1;
                record.error = 'ClientAborted';
            }
        });

        if (req.method !== 'POST' || (path !== `/${bucket}` && path !== `/${bucket}/`)) {
            req.resume();
            return finish(405, 'MethodNotAllowed', 'Only POST uploads to the bucket are served here.');
        }
        if (faults.take('storage_stall', path)) {
            // Read nothing more and never answer: the client's own time-out has to end it.
            record.stalled = true;
            req.pause();
            stalled.add(req.socket);
            req.socket.once('close', () => stalled.delete(req.socket));
            return;
        }
        const storm = faults.take('storage_status', path);
        if (storm) {
            req.resume();
            req.once('end', () => finish(storm.status, storm.status === 503 ? 'SlowDown' : 'ServiceUnavailable',
                'Please reduce your request rate.'));
            return;
        }
        if (!/^multipart\/form-data/i.test(req.headers['content-type'] || '')) {
            req.resume();
            return finish(412, 'PreconditionFailed', 'Bucket POST must be of the enclosure-type multipart/form-data');
        }

        const chunks = [];
        let received = 0;
        let failedEarly = null;
        let parser;
        try {
            parser = busboy({ headers: req.headers, limits: { fieldSize: 64 * 1024, fields: 64, files: 4, parts: 70 } });
        } catch (e) {
            req.resume();
            return finish(400, 'MalformedPOSTRequest', 'The body of your POST request is not well-formed multipart/form-data.');
        }
        const fail = (status, code, message) => {
            if (failedEarly) return;
            failedEarly = { status, code, message };
            req.unpipe(parser);
            req.resume();
            finish(status, code, message);
        };
        parser.on('field', (name, value, info) => {
            record.parts.push({ name, value });
            if (info.nameTruncated || info.valueTruncated) fail(400, 'InvalidArgument', 'A form field is too long.');
        });
        parser.on('file', (name, stream, info) => {
            const part = { name, file: true, filename: info.filename, content_type: info.mimeType, size: 0 };
            record.parts.push(part);
            const hash = crypto.createHash('sha256');
            stream.on('data', (d) => {
                part.size += d.length;
                hash.update(d);
            });
            stream.on('end', () => {
                part.sha256 = hash.digest('hex');
            });
        });
        parser.on('partsLimit', () => fail(400, 'InvalidArgument', 'Too many parts.'));
        parser.on('fieldsLimit', () => fail(400, 'InvalidArgument', 'Too many fields.'));
        parser.on('filesLimit', () => fail(400, 'InvalidArgument', 'POST requires exactly one file upload per request.'));
        parser.on('error', () => fail(400, 'MalformedPOSTRequest',
            'The body of your POST request is not well-formed multipart/form-data.'));
        req.on('data', (d) => {
            received += d.length;
            if (received > MAX_BODY) {
                fail(400, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size');
                return;
            }
            if (!failedEarly) chunks.push(d);
        });
        parser.on('close', () => {
            if (failedEarly) return;
            let fields;
            try {
                fields = checkPostForm({ parts: record.parts, bucket, credentials, region, now: clock() });
            } catch (e) {
                if (e instanceof PostRejected) return finish(e.status, e.code, e.message);
                throw e;
            }
            record.key = fields.get('key');
            const body = Buffer.concat(chunks);
            // A connection of its own per form: a kept-alive one can be closed by s3rver (after its idle
            // time-out) just as a form is sent on it, which would fail an upload that did nothing wrong.
            const fwd = http.request({
                host: '127.0.0.1', port: s3rverPort, method: 'POST', path: `/${bucket}`, agent: false,
                headers: { 'content-type': req.headers['content-type'], 'content-length': body.length },
            }, (up) => {
                const got = [];
                up.on('data', (d) => got.push(d));
                up.on('end', () => {
                    record.status = up.statusCode;
                    const headers = {};
                    if (up.headers.etag) headers.ETag = up.headers.etag;
                    if (up.headers['content-type']) headers['Content-Type'] = up.headers['content-type'];
                    res.writeHead(up.statusCode, headers);
                    res.end(Buffer.concat(got));
                });
            });
            fwd.on('error', (e) => finish(500, 'InternalError', 'Storage backend failed: ' + e.message));
            fwd.end(body);
        });
        req.pipe(parser);
    });

    // Node ends a request after 300 s by default; a slow photo upload (or a stall) is the client's to end.
    server.requestTimeout = 0;

    // Ends stalled uploads (their clients see the connection close).
    server.releaseStalled = () => {
        for (const s of stalled) s.destroy();
        stalled.clear();
    };
    return server;
}

module.exports = { createFront, MAX_FILE };
