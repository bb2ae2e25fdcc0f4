// Fault switches of the local peers. Each switch is armed for a number of requests (or until
// cleared) and, optionally, for one path only; a request takes at most one use of each switch.
'use strict';

// kind -> where it applies and what else it needs
const KINDS = {
    connector_status: { needs: ['status'] },   // answer with this status (429, 503, ...) and a JSON message
    connector_slow: { needs: ['delay_ms'] },   // wait this long before answering
    connector_drop: { needs: [] },             // close the connection without any reply
    connector_short: { needs: [] },            // upload-urls answers with one target too few
    connector_cut: { needs: [] },              // the reply's head and half its body, then the connection closes
    storage_status: { needs: ['status'] },     // the storage front answers with this status
    storage_stall: { needs: [] },              // the storage front stops reading and never answers
};

class Faults {
    constructor() {
        this.armed = [];
    }

    // spec: {kind, count?, status?, delay_ms?, path?}; count omitted or null means until cleared.
    arm(spec) {
        if (!spec || !KINDS[spec.kind]) throw new Error(`unknown fault kind: ${spec && spec.kind}`);
        for (const need of KINDS[spec.kind].needs) {
            if (!Number.isInteger(spec[need]) || spec[need] < 0) throw new Error(`fault ${spec.kind} needs an integer ${need}`);
        }
        const count = spec.count === undefined || spec.count === null ? Infinity : spec.count;
        if (count !== Infinity && (!Number.isInteger(count) || count < 1)) throw new Error('count must be a positive integer');
        this.armed.push({ ...spec, remaining: count, used: 0 });
    }

    // Takes one use of the first armed switch of this kind that matches the path, or returns null.
    take(kind, path) {
        const f = this.armed.find((a) => a.kind === kind && a.remaining > 0 && (!a.path || a.path === path));
        if (!f) return null;
        f.remaining -= 1;
        f.used += 1;
        return f;
    }

    clear() {
        this.armed = [];
    }

    list() {
        return this.armed.map((a) => ({ ...a, remaining: a.remaining === Infinity ? null : a.remaining }));
    }
}

module.exports = { Faults, KINDS };
