// Checks a browser-based S3 upload (HTML form POST) the way S3 does with a signature version 4 POST
// policy: signature, expiry, every condition, no form field outside the policy, the file part last
// and exactly once. s3rver checks none of this, so the storage front runs it before passing a form on.
'use strict';

const crypto = require('node:crypto');

const ALGORITHM = 'AWS4-HMAC-SHA256';
// Fields that the policy never has to name (S3's rule), compared in lower case.
const UNSIGNED_FIELDS = new Set(['policy', 'x-amz-signature', 'file']);

class PostRejected extends Error {
    constructor(status, code, message) {
        super(message);
        this.status = status;
        this.code = code;
    }
}

function hmac(key, text) {
    return crypto.createHmac('sha256', key).update(text, 'utf8').digest();
}

function signingKey(secret, date, region, service) {
    return hmac(hmac(hmac(hmac('AWS4' + secret, date), region), service), 'aws4_request');
}

// The signature of a base64 policy text, as hex.
function signPolicy(policyBase64, secret, date, region) {
    return hmac(signingKey(secret, date, region, 's3'), policyBase64).toString('hex');
}

function deny(message) {
    return new PostRejected(403, 'AccessDenied', message);
}

function parseExpiration(text) {
    // S3 takes ISO 8601 in UTC, e.g. 2026-12-13T19:00:00Z or with milliseconds.
    if (typeof text !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/.test(text)) return NaN;
    return Date.parse(text);
}

// Checks one received form. parts: [{name, value}] for text parts and {name, file: true, size}
// for file parts, in the order received. Throws PostRejected; returns the form's text fields by
// lower-case name when the form would be accepted.
function checkPostForm({ parts, bucket, credentials, region, now }) {
    const fileIndexes = parts.map((p, i) => (p.file ? i : -1)).filter((i) => i >= 0);
    if (fileIndexes.length !== 1) {
        throw new PostRejected(400, 'InvalidArgument', 'POST requires exactly one file upload per request.');
    }
    if (fileIndexes[0] !== parts.length - 1 || parts[fileIndexes[0]].name !== 'file') {
        throw new PostRejected(400, 'InvalidArgument', 'The file must be the last part of the form, named "file".');
    }
    const file = parts[fileIndexes[0]];

    const fields = new Map();
    for (const p of parts.slice(0, -1)) {
        const name = p.name.toLowerCase();
        if (fields.has(name)) {
            throw new PostRejected(400, 'InvalidArgument', `The form field ${p.name} appears more than once.`);
        }
        fields.set(name, p.value);
    }
    for (const required of ['policy', 'x-amz-signature', 'x-amz-credential', 'x-amz-algorithm', 'x-amz-date', 'key']) {
        if (!fields.has(required)) {
            throw new PostRejected(400, 'InvalidArgument', `Bucket POST must contain a field named '${required}'.`);
        }
    }
    if (fields.get('x-amz-algorithm') !== ALGORITHM) {
        throw new PostRejected(400, 'InvalidArgument', 'Unsupported x-amz-algorithm.');
    }
    const scope = fields.get('x-amz-credential').split('/');
    if (scope.length !== 5 || scope[3] !== 's3' || scope[4] !== 'aws4_request' || scope[2] !== region) {
        throw new PostRejected(400, 'AuthorizationQueryParametersError', 'Malformed x-amz-credential.');
    }
    if (scope[0] !== credentials.accessKeyId) {
        throw new PostRejected(403, 'InvalidAccessKeyId', 'The access key id you provided does not exist in our records.');
    }
    if (!fields.get('x-amz-date').startsWith(scope[1])) {
        throw new PostRejected(400, 'AuthorizationQueryParametersError', 'x-amz-date does not match the credential scope.');
    }

    const policyText = fields.get('policy');
    const expected = Buffer.from(signPolicy(policyText, credentials.secretAccessKey, scope[1], region), 'utf8');
    const given = Buffer.from(fields.get('x-amz-signature'), 'utf8');
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
        throw new PostRejected(403, 'SignatureDoesNotMatch',
            'The request signature we calculated does not match the signature you provided.');
    }

    let policy;
    try {
        policy = JSON.parse(Buffer.from(policyText, 'base64').toString('utf8'));
    } catch {
        throw new PostRejected(400, 'InvalidPolicyDocument', 'Invalid Policy: Invalid JSON.');
    }
    if (!policy || typeof policy !== 'object' || !Array.isArray(policy.conditions)) {
        throw new PostRejected(400, 'InvalidPolicyDocument', 'Invalid Policy: no conditions.');
    }
    const expiry = parseExpiration(policy.expiration);
    if (Number.isNaN(expiry)) {
        throw new PostRejected(400, 'InvalidPolicyDocument', 'Invalid Policy: Invalid expiration.');
    }
    if (now >= expiry) throw deny('Invalid according to Policy: Policy expired.');

    // The value a condition tests: the bucket comes from the address, the rest from the form.
    const valueOf = (name) => {
        const lower = name.toLowerCase();
        if (lower === 'bucket') return fields.has('bucket') ? fields.get('bucket') : bucket;
        return fields.get(lower);
    };
    if (fields.has('bucket') && fields.get('bucket') !== bucket) {
        throw deny('Invalid according to Policy: Policy Condition failed: ["eq", "$bucket", "' + bucket + '"]');
    }
    const named = new Set();
    const failed = (cond) => deny('Invalid according to Policy: Policy Condition failed: ' + JSON.stringify(cond));
    for (const cond of policy.conditions) {
        if (Array.isArray(cond)) {
            const op = String(cond[0]).toLowerCase();
            if (op === 'content-length-range') {
                const [min, max] = [Number(cond[1]), Number(cond[2])];
                if (file.size > max) {
                    throw new PostRejected(400, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size');
                }
                if (file.size < min) {
                    throw new PostRejected(400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed size');
                }
                continue;
            }
            if ((op !== 'eq' && op !== 'starts-with') || cond.length !== 3 || typeof cond[1] !== 'string' ||
                !cond[1].startsWith('$') || typeof cond[2] !== 'string') {
                throw new PostRejected(400, 'InvalidPolicyDocument', 'Invalid Policy: Invalid condition ' + JSON.stringify(cond));
            }
            const name = cond[1].slice(1);
            named.add(name.toLowerCase());
            const value = valueOf(name);
            if (value === undefined) throw failed(cond);
            if (op === 'eq' ? value !== cond[2] : !value.startsWith(cond[2])) throw failed(cond);
        } else if (cond && typeof cond === 'object') {
            const keys = Object.keys(cond);
            if (keys.length !== 1 || typeof cond[keys[0]] !== 'string') {
                throw new PostRejected(400, 'InvalidPolicyDocument', 'Invalid Policy: Invalid condition ' + JSON.stringify(cond));
            }
            named.add(keys[0].toLowerCase());
            if (valueOf(keys[0]) !== cond[keys[0]]) throw failed(cond);
        } else {
            throw new PostRejected(400, 'InvalidPolicyDocument', 'Invalid Policy: Invalid condition ' + JSON.stringify(cond));
        }
    }
    const extra = [...fields.keys()].filter(
        (name) => !UNSIGNED_FIELDS.has(name) && !name.startsWith('x-ignore-') && !named.has(name));
    if (extra.length) throw deny('Invalid according to Policy: Extra input fields: ' + extra.join(', '));
    return fields;
}

function errorXml(code, message) {
    const esc = (s) => String(s).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
    return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${esc(code)}</Code><Message>${esc(message)}</Message></Error>`;
}

module.exports = { checkPostForm, signPolicy, PostRejected, errorXml };
