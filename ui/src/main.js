// The uploader's window page: builds each screen as one HTML text from the last status snapshot,
// morphs #app into it only when it changed, and asks the program for a fresh snapshot every second.
// It draws the window's frame at once and fills it in when the first snapshot comes.
// Outside the desktop shell (a plain browser) it runs in preview mode on canned data.
import { Idiomorph } from 'idiomorph';

// The service's web application: the link placeholder and the "Open Zorbets" address.
const WEB_APP_ORIGIN = 'https://app.zorbets.com';

const POLL_MS = 1000;
const PREVIEW_FOLDER = '/Users/you/Pictures/Tethered';

const app = document.getElementById('app');

// The shell's invoke bridge, fixed when the script starts.
const in_shell = typeof globalThis.__SHELL_INTERNALS__?.invoke === 'function';

let known_connections = [];
let autostart_on = false;
let connect_error = '';
let show_inline_connect = false;
let pending_source = null; // { path, kind: "folder" | "card", label }
let last_html = '';
let last_snapshot = null; // the snapshot on screen
// Whether the program is paused, as the page last learnt it: from the snapshot on screen, or from a
// "set_paused" the program has since answered. What Pause/Resume turns over.
let held_paused = false;

// "status" calls are numbered as they are made. A reply is applied only when it is newer than the one
// on screen, and, once a command has been answered, only when its call was made after that answer:
// an earlier one may have been read before the command took effect.
let status_asked = 0;
let status_shown = 0;
let status_floor = 0;

// ---- Commands ----

// Errors are the command's own error value (a text for the program's commands), passed on as they come.
async function invoke_command(name, args) {
    return globalThis.__SHELL_INTERNALS__.invoke(name, args ?? {});
}

function call_command(name, args) {
    return in_shell ? invoke_command(name, args) : mock_command(name, args);
}

// ---- Formatting ----

const number_format = new Intl.NumberFormat('en-IN');

function format_number(n) {
    return number_format.format(n);
}

function format_photos(n) {
    return format_number(n) + (n === 1 ? ' photo' : ' photos');
}

function escape_html(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Names from the service (events, studios) and from a card's label are shown as text only: a control
// character, or a line or paragraph separator, would break or hide the line, so it shows as "?". The
// name is then isolated from the text around it, so a right-to-left name, or a direction override
// inside it, cannot reorder what follows: as <bdi> in markup, between FSI and PDI in plain text.
const NOT_TEXT = /[\p{Cc}\u2028\u2029]/gu;
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;

function shown_text(text) {
    return String(text).replace(NOT_TEXT, '?');
}

function name_html(name) {
    return `<bdi>${escape_html(shown_text(name))}</bdi>`;
}

function name_text(name) {
    return `\u2068${shown_text(name)}\u2069`;
}

// A text the program puts together around names it cannot isolate (the notice): its direction
// controls are dropped, as no single name's override may run over the rest of it.
function composed_text(text) {
    return shown_text(text).replace(BIDI_CONTROLS, '');
}

function base_name(path) {
    return path.split(/[\\/]/).pop();
}

const STATUS_LABELS = Object.freeze({
    queued: 'Waiting',
    uploading: 'Uploading…',
    uploaded: 'Uploaded',
    failed: 'Failed',
    rejected: 'Not uploaded',
});

function status_label(file) {
    if (file.status === 'queued' && file.error) return 'Waiting to retry';
    return Object.hasOwn(STATUS_LABELS, file.status) ? STATUS_LABELS[file.status] : file.status;
}

// ---- Screens ----

function render_connect_form(as_first_screen) {
    const parts = [`<form class="${as_first_screen ? 'signin' : 'source card-found'}" id="connect">`];
    if (as_first_screen) {
        parts.push(
            '<img src="/icon.svg" alt="">',
            '<div><h1>Zorbets Uploader</h1><p class="muted">Connect an event to start. In Zorbets, open the ' +
                'event, go to Upload, make a link under “Upload from the desktop app”, and paste it here.</p></div>',
        );
    } else {
        parts.push(
            '<div class="path">Connect an event</div>',
            '<div class="muted small">Paste the link from the event’s Upload tab.</div>',
        );
    }
    parts.push(
        `<label>${as_first_screen ? 'Upload link' : ''}<input type="password" name="link" required` +
            `${as_first_screen ? ' autofocus' : ''} placeholder="${escape_html(WEB_APP_ORIGIN + '/#/connect/…')}"` +
            ' autocomplete="off"></label>',
    );
    if (connect_error) parts.push(`<p class="error">${escape_html(connect_error)}</p>`);
    parts.push(
        '<div class="row"><button class="primary" type="submit">Connect</button>' +
            (as_first_screen ? '' : '<button type="button" id="cancel-connect">Cancel</button>') +
            '</div>',
        '</form>',
    );
    return parts.join('');
}

function event_options() {
    return known_connections
        .filter((c) => c.active)
        .map((c) => `<option value="${escape_html(c.event_code)}">${escape_html(shown_text(c.event_name))}</option>`)
        .join('');
}

function render_choose_form() {
    return (
        '<form class="source card-found" id="choose">' +
        `<div class="path">${escape_html(pending_source.label)}</div>` +
        '<div class="muted small">Which event do these photos belong to?</div>' +
        `<div class="row"><select name="event" required>${event_options()}</select></div>` +
        '<div class="row"><button class="primary" type="submit">Start uploading</button>' +
        '<button type="button" id="cancel-add">Cancel</button></div>' +
        '</form>'
    );
}

function render_card_offer(card) {
    return (
        '<div class="source card-found">' +
        `<div class="path">Memory card: ${name_html(card.name)}</div>` +
        `<div class="muted small">${card.photos !== 0 ? format_photos(card.photos) : 'Counting photos…'}</div>` +
        `<div class="row"><button class="primary" data-card="${escape_html(card.path)}"` +
        ` data-name="${escape_html(card.name)}" aria-label="Upload this card: ${escape_html(shown_text(card.name))}">` +
        'Upload this card</button></div>' +
        '</div>'
    );
}

function source_title(source) {
    if (source.kind !== 'card') return base_name(source.path);
    const pieces = source.path.split(/[\\/]/);
    return 'Card: ' + (pieces.length > 1 ? pieces[pieces.length - 2] : source.path);
}

// A source's progress is a progress bar to a screen reader, named after the source, with its text as
// the value's text. WebKitGTK offers a screen reader no text of a plain span that is a flex item, so
// the other texts of the row are paragraphs to it.
function render_source(source) {
    const title = shown_text(source_title(source));
    const done = source.found > 0 && source.waiting === 0;
    let progress;
    if (source.found === 0) {
        progress = '<span class="" role="paragraph">No photos here yet</span>';
    } else {
        const text = done
            ? `${format_photos(source.uploaded)} uploaded`
            : `${format_number(source.uploaded)} of ${format_photos(source.found)} uploaded`;
        progress =
            `<span class="${done ? 's-uploaded' : ''}" role="progressbar" aria-label="${escape_html(title)}"` +
            ` aria-valuemin="0" aria-valuemax="${source.found}" aria-valuenow="${source.uploaded}"` +
            ` aria-valuetext="${text}">${text}</span>`;
    }
    const failed =
        source.failed !== 0
            ? `<span class="s-failed" role="paragraph">${format_number(source.failed)} failed</span>`
            : '';
    const action = source.kind === 'card' ? 'Stop' : 'Remove';
    return (
        '<div class="source">' +
        `<div class="path" title="${escape_html(source.path)}">${escape_html(source_title(source))}</div>` +
        `<div class="muted small">to ${name_html(source.event_name || source.event_code)}</div>` +
        `<div class="row small">${progress}${failed}` +
        `<button class="link" style="margin-left:auto" data-remove="${source.id}"` +
        ` aria-label="${action} ${escape_html(title)}">${action}</button></div>` +
        '</div>'
    );
}

function render_connection(connection) {
    return (
        '<div class="row small" style="margin-top:0">' +
        `<span class="name" style="flex:1" title="${escape_html(shown_text(connection.studio))}">` +
        name_html(connection.event_name) +
        (connection.active ? '' : ' <span class="s-failed">link turned off</span>') +
        '</span>' +
        `<button class="link" data-disconnect="${escape_html(connection.event_code)}"` +
        ` data-name="${escape_html(connection.event_name)}"` +
        ` aria-label="Disconnect ${escape_html(shown_text(connection.event_name))}">Disconnect</button>` +
        '</div>'
    );
}

function render_sources_card(snapshot) {
    const items = [];
    if (show_inline_connect) items.push(render_connect_form(false));
    if (pending_source) items.push(render_choose_form());
    const offers = snapshot.cards.filter((card) => !pending_source || card.path !== pending_source.path);
    for (const card of offers) items.push(render_card_offer(card));
    for (const source of snapshot.sources) items.push(render_source(source));
    if (snapshot.sources.length === 0 && offers.length === 0 && !pending_source && !show_inline_connect) {
        items.push(
            '<div class="empty">Plug in a memory card, or add the folder your camera or tethering app saves ' +
                'into. New photos upload on their own.</div>',
        );
    }
    items.push('<div class="small muted" style="margin-top:auto">Connected events</div>');
    for (const connection of snapshot.connections) items.push(render_connection(connection));
    return (
        '<section class="card">' +
        '<div class="head"><h2>Where photos come from</h2>' +
        '<button id="add-folder" style="margin-left:auto">Add a folder</button></div>' +
        `<div class="body stack">${items.join('')}</div>` +
        '</section>'
    );
}

// A message too long for the row goes below the name, cut after two lines; the whole of it is in
// the tooltip.
function render_recent_file(file) {
    let text = escape_html(status_label(file));
    let title = '';
    if ((file.status === 'failed' || file.status === 'rejected') && file.error) {
        text += ': ' + escape_html(file.error);
        title = ` title="${text}"`;
    }
    return (
        `<li><span class="name" title="${escape_html(file.path)}">${escape_html(base_name(file.path))}</span>` +
        `<span class="small s-${file.status}"${title}>${text}</span></li>`
    );
}

function render_progress_card(snapshot) {
    const counts = snapshot.counts;
    const session = snapshot.session_uploaded;
    const pending = counts.queued + counts.uploading;
    const total = session + pending;
    const percent = total === 0 ? 100 : Math.round((session * 100) / total);

    let big;
    let text;
    if (pending !== 0) {
        big = format_number(pending);
        text = (pending === 1 ? 'photo' : 'photos') + ' to upload' + (snapshot.paused ? ' (paused)' : '');
    } else if (session !== 0) {
        big = format_number(session);
        text = 'uploaded this session';
    } else {
        big = 'Up to date';
        text = '';
    }

    // The big number and its text are read as one: "228 photos to upload (paused)".
    const said = text === '' ? big : `${big} ${text}`;
    const head = [
        `<div class="summary" role="group" aria-label="${said}"><b>${big}</b><span class="muted">${text}</span></div>`,
    ];
    if (pending !== 0) {
        head.push(
            `<div class="bar" role="progressbar" aria-label="Uploaded this session" aria-valuemin="0"` +
                ` aria-valuemax="100" aria-valuenow="${percent}"` +
                ` aria-valuetext="${format_number(session)} of ${format_photos(total)} uploaded">` +
                `<i style="width:${percent}%"></i></div>`,
        );
    }
    // The program leaves out of the status what has nothing to say (the service's notice while
    // nothing waits), so an unreadable folder or a full disk shows even when nothing is pending. The
    // region is there with or without a notice, so that a screen reader announces one as it comes.
    const notice = snapshot.notice ? `<div class="notice">${escape_html(composed_text(snapshot.notice))}</div>` : '';
    head.push(`<div role="status" aria-live="polite">${notice}</div>`);

    const body =
        snapshot.recent.length > 0
            ? `<ul class="files">${snapshot.recent.map(render_recent_file).join('')}</ul>`
            : '<div class="empty">Photos appear here as they upload.</div>';
    return (
        '<section class="card">' +
        `<div class="head" style="display:block">${head.join('')}</div>` +
        `<div class="body">${body}</div>` +
        '</section>'
    );
}

function render_footer(snapshot) {
    const counts = snapshot.counts;
    const skipped = counts.skipped !== 0 ? `${format_photos(counts.skipped)} skipped as already uploaded` : '';
    const retry = counts.failed !== 0 ? `<button id="retry">Retry ${format_number(counts.failed)} failed</button>` : '';
    return (
        '<footer>' +
        `<label><input type="checkbox" id="autostart"${autostart_on ? ' checked' : ''}>` +
        ' Start when I sign in to this computer</label>' +
        `<span class="muted small" role="paragraph">${skipped}</span>` +
        `<div class="right">${retry}<button id="open-web">Open Zorbets</button>` +
        `<button id="pause">${snapshot.paused ? 'Resume' : 'Pause'}</button></div>` +
        '</footer>'
    );
}

// The window's frame, drawn before the first snapshot comes: what is known without the program's
// store, and no control that would need it.
function render_starting() {
    return (
        '<header><img src="/icon.svg" alt=""><strong>Zorbets Uploader</strong></header>' +
        '<main aria-busy="true">' +
        '<section class="card"><div class="head"><h2>Where photos come from</h2></div>' +
        '<div class="body stack"><div class="empty">Loading…</div></div></section>' +
        '<section class="card"><div class="head" style="display:block"><div class="summary">' +
        '<span class="muted">Loading…</span></div></div><div class="body"></div></section>' +
        '</main>'
    );
}

function render_main(snapshot) {
    return (
        '<header><img src="/icon.svg" alt=""><strong>Zorbets Uploader</strong>' +
        '<div class="who"><button id="show-connect">Connect an event</button></div></header>' +
        `<main>${render_sources_card(snapshot)}${render_progress_card(snapshot)}</main>` +
        render_footer(snapshot)
    );
}

// ---- Refresh ----

// Asks for a snapshot and shows it, unless a newer one is on screen by the time it comes.
async function render() {
    const asked = ++status_asked;
    const snapshot = await call_command('status');
    if (asked <= status_shown || asked < status_floor) return;
    status_shown = asked;
    show(snapshot);
}

// Writes the markup only when it changed. Polls go on while the user types or chooses: the morph
// keeps the user's place (see write_markup).
function show(snapshot) {
    last_snapshot = snapshot;
    known_connections = snapshot.connections;
    held_paused = snapshot.paused;
    const html = known_connections.length > 0 ? render_main(snapshot) : render_connect_form(true);
    if (html === last_html) return;
    last_html = html;
    write_markup(html);
}

// A command has been answered: from now on only a snapshot asked for later shows the program's state.
function command_answered() {
    status_floor = status_asked + 1;
}

// Rows of the sources list are matched by what they stand for, never by position: otherwise a
// folder added above would turn the row under a pressed "Remove" into another folder's row, and
// the release would remove that one. The morph matches by id, and the markup has none there, so
// each row carries a key as its id for the length of one morph.
const ROW_KEY = 'zu-row:';

function row_key(row) {
    const action = row.querySelector('button[data-remove], button[data-card], button[data-disconnect]');
    if (action === null) return row.className; // the note for an empty list, the "Connected events" label
    const { remove, card, disconnect } = action.dataset;
    if (remove !== undefined) return 'source:' + remove;
    if (card !== undefined) return 'card:' + card;
    return 'event:' + disconnect;
}

function key_rows(root) {
    for (const row of root.querySelectorAll('.stack > :not([id])')) row.id = ROW_KEY + row_key(row);
}

// Morphs #app into the new markup, so that what the user is in the middle of survives: the focus, a
// press whose release has not come yet (the pressed button stays the same element), text typed into
// the link field, the chosen event and an open drop-down. The page's fields are the user's: the
// markup never sets their value, so the morph never takes it away.
//
// WebKitGTK sets the view's tooltip only when the pointer moves, so a tooltip would stay on screen
// over a still pointer after its element is gone or names something else (a file path floating over
// the first screen). It looks again under the pointer when the hovered element loses its box while
// still in the document: so such an element is taken out of the layout before it goes or changes.
function write_markup(html) {
    const next = app.cloneNode(false);
    next.innerHTML = html;
    const connect_form = () => app.querySelector('#connect')?.className;
    const form_before = connect_form();
    const hovered = [...app.querySelectorAll('[title]:hover')];
    const hidden = [];
    const take_out_of_layout = (el) => {
        el.style.display = 'none';
        void el.offsetHeight; // the layout without its box, now
        hidden.push(el);
    };
    const choices = [...app.querySelectorAll('select')].map((select) => [select, select.value]);
    const focus_before = focus_key(document.activeElement);

    key_rows(app);
    key_rows(next);
    Idiomorph.morph(app, next.childNodes, {
        morphStyle: 'innerHTML',
        callbacks: {
            beforeNodeRemoved(node) {
                if (hovered.some((el) => node.contains(el))) take_out_of_layout(node);
                return true;
            },
            beforeAttributeUpdated(name, el) {
                if (name === 'value' && el instanceof HTMLInputElement) return false;
                if (name === 'title' && hovered.includes(el) && !hidden.includes(el)) take_out_of_layout(el);
                return true;
            },
        },
    });
    for (const row of app.querySelectorAll(`[id^="${ROW_KEY}"]`)) row.removeAttribute('id');

    for (const el of hidden) {
        el.style.removeProperty('display');
        if (el.getAttribute('style') === '') el.removeAttribute('style');
    }
    // Options are matched by position: the chosen event is found again by its code.
    for (const [select, value] of choices) {
        if (select.isConnected && select.value !== value && [...select.options].some((o) => o.value === value)) {
            select.value = value;
        }
    }
    // The link field takes the focus whenever its form appears, as the first screen or in the list.
    // Otherwise a focus that went with its element (a form sent or cancelled, a row removed) goes to
    // "Add a folder", the next step, rather than back to the start of the page.
    const form_after = connect_form();
    if (form_after !== undefined && form_after !== form_before) app.querySelector('#connect input[name=link]')?.focus();
    else if (focus_before !== null && focus_key(document.activeElement) !== focus_before) {
        app.querySelector('#add-folder')?.focus();
    }
}

// What a focused control is, to tell it from another control the morph made of the same element.
function focus_key(el) {
    if (el === null || !app.contains(el)) return null;
    return JSON.stringify([el.tagName, el.id, el.name ?? '', el.type ?? '', { ...el.dataset }]);
}

// ---- Actions ----

async function on_submit(event) {
    event.preventDefault();
    const form = event.target;
    const fields = new FormData(form);
    let new_error = false;
    if (form.id === 'connect') {
        try {
            await call_command('connect', { link: fields.get('link') });
            command_answered();
            connect_error = '';
            show_inline_connect = false;
        } catch (error) {
            const text = String(error);
            new_error = text !== connect_error;
            connect_error = text;
        }
    } else if (form.id === 'choose' && pending_source) {
        try {
            await call_command('add_source', {
                path: pending_source.path,
                eventCode: fields.get('event'),
                kind: pending_source.kind,
            });
            command_answered();
            pending_source = null;
        } catch (error) {
            alert(String(error));
        }
    }
    redraw();
    await render();
    // A link that brought a new error is cleared, ready for the next paste into the hidden field; the
    // same error again leaves what was typed.
    if (new_error) {
        const field = app.querySelector('#connect input[name=link]');
        if (field) field.value = '';
    }
}

async function on_click(event) {
    const button = event.target.closest('button');
    if (!button || !app.contains(button)) return;
    const data = button.dataset;
    if (button.id === 'add-folder') {
        const path = in_shell
            ? await invoke_command('plugin:dialog|open', {
                  options: Object.freeze({ directory: true, title: 'Choose the folder your photos are saved into' }),
              })
            : PREVIEW_FOLDER;
        if (typeof path !== 'string') return; // the picker was cancelled
        pending_source = { path, kind: 'folder', label: base_name(path) };
    } else if (data.card) {
        pending_source = { path: data.card, kind: 'card', label: 'Memory card: ' + data.name };
    } else if (button.id === 'cancel-add') {
        pending_source = null;
    } else if (data.remove) {
        await command('remove_source', { id: Number(data.remove) });
    } else if (button.id === 'pause') {
        await toggle_pause();
    } else if (button.id === 'retry') {
        await command('retry_failed');
    } else if (button.id === 'show-connect') {
        show_inline_connect = true;
    } else if (button.id === 'cancel-connect') {
        show_inline_connect = false;
        connect_error = '';
    } else if (data.disconnect) {
        // The name as the program holds it: the markup's copy has lost what HTML cannot carry (NUL).
        const name = known_connections.find((c) => c.event_code === data.disconnect)?.event_name ?? data.name;
        const question =
            `Disconnect ${name_text(name)}? Its folders are removed from this app and photos still waiting are not ` +
            'uploaded. Photos already uploaded stay in the event.';
        if (!confirm(question)) return;
        await command('disconnect', { eventCode: data.disconnect });
    } else if (button.id === 'open-web') {
        if (in_shell) await invoke_command('plugin:opener|open_url', { url: WEB_APP_ORIGIN + '/studio' });
    } else {
        return; // submit buttons: the submission does the work
    }
    redraw();
    await render();
}

async function command(name, args) {
    await call_command(name, args);
    command_answered();
}

let pause_turn = Promise.resolve();

// Each click turns over the state the program holds when the click's turn comes: a second click
// before the page has redrawn acts on the first one's result instead of sending the same value again.
function toggle_pause() {
    const turn = pause_turn.then(async () => {
        const paused = !held_paused;
        await command('set_paused', { paused });
        held_paused = paused;
    });
    pause_turn = turn.catch(ignore_failure);
    return turn;
}

// What an action changed is drawn at once from the snapshot on screen (with the pause the program has
// answered), without waiting for the program's next snapshot, which may take a while in a large store.
function redraw() {
    if (last_snapshot !== null) show({ ...last_snapshot, paused: held_paused });
}

// No redraw: the next poll shows the new state.
async function on_change(event) {
    const box = event.target;
    if (!in_shell || box.id !== 'autostart') return;
    try {
        await invoke_command(box.checked ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
        autostart_on = await invoke_command('plugin:autostart|is_enabled');
    } catch {
        box.checked = autostart_on;
    }
}

// A failed action or redraw shows nothing: the next poll tick shows the current state.
const ignore_failure = () => {};

// The frame is drawn before anything is asked. The poll starts once the first snapshot has come or
// failed: a first read of a large store takes long, and calls made meanwhile would only ask the program
// for more of them; a failed one is followed by the next tick's.
async function start_page() {
    write_markup(render_starting());
    if (in_shell) {
        try {
            autostart_on = await invoke_command('plugin:autostart|is_enabled');
        } catch {
            autostart_on = false;
        }
    }
    try {
        await render();
    } finally {
        // Ticks do not wait for each other: a reply is shown when it comes, unless a newer one is shown.
        setInterval(() => render().catch(ignore_failure), POLL_MS);
    }
}

// ---- Preview mode ----

let preview_connected = !new URLSearchParams(location.search).has('first');
let preview_paused = false;

function mock_status() {
    const recent = [];
    for (let id = 0; id < 3; id++) {
        recent.push(mock_file(id, `IMG_${4315 - id}.JPG`, 'uploading', ''));
    }
    recent.push(mock_file(9, 'IMG_4312.JPG', 'failed', 'This file is no longer there. Was the card or drive removed?'));
    for (let i = 0; i < 14; i++) recent.push(mock_file(20 + i, `IMG_${4311 - i}.JPG`, 'uploaded', ''));
    return {
        connections: preview_connected
            ? [
                  {
                      event_code: 'ash-birch',
                      event_name: 'Ash & Birch Wedding',
                      studio: 'Lantern Hill Studios',
                      link_name: 'Studio Mac',
                      active: true,
                  },
              ]
            : [],
        paused: preview_paused,
        notice: '',
        session_uploaded: 312,
        counts: { queued: 925, uploading: 3, uploaded: 312, failed: 1, skipped: 48, rejected: 0 },
        cards: [{ path: '/Volumes/EOS_DIGITAL/DCIM', name: 'EOS_DIGITAL', photos: 1240 }],
        sources: [
            {
                id: 1,
                path: '/Users/sample/Pictures/Tethered',
                event_code: 'ash-birch',
                event_name: 'Ash & Birch Wedding',
                kind: 'folder',
                found: 1241,
                uploaded: 312,
                waiting: 928,
                failed: 1,
            },
        ],
        recent,
    };
}

function mock_file(id, name, status, error) {
    return { id, path: '/x/' + name, size: 1, event_code: 'a', status, error };
}

async function mock_command(name, args) {
    switch (name) {
        case 'status':
            return mock_status();
        case 'connect':
            preview_connected = true;
            break;
        case 'disconnect':
            preview_connected = false;
            break;
        case 'set_paused':
            preview_paused = Boolean(args?.paused);
            break;
    }
    return undefined;
}

// ---- Start ----

app.addEventListener('submit', (event) => on_submit(event).catch(ignore_failure));
app.addEventListener('click', (event) => on_click(event).catch(ignore_failure));
app.addEventListener('change', (event) => on_change(event).catch(ignore_failure));
start_page().catch(ignore_failure);
