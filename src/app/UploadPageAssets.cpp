// The upload page's assets as they are sent. Kept as raw literals so the program needs no files
// beside it; the script must stay plain ES2017 without eval or markup built from names.
#include "app/UploadPageAssets.h"

#include <array>

namespace httpserver {

namespace {

// Each file becomes a task: enqueue queues it with the "replace" choice of that moment, and pump
// starts tasks while fewer than three run. With five files, three start and two wait; a finished
// request fires loadend, which lowers the running count and pumps again. Since loadend follows
// success, error and abort alike, a slot is always given back. The listing is refreshed when
// nothing runs or waits and something was sent since the last refresh. The raw literal ends at its
// closing parenthesis, js and quote, so the script must not contain that sequence; backslashes go
// out unchanged.
constexpr std::string_view kUploadScript =
    R"js(// Enhances the upload page when scripts run: picked and dropped files (folders too) go up one request
// each, a few at a time, with progress, cancelling and the outcome per file. Without it the plain
// forms submit the same fields.
'use strict';
(() => {
  const kMaxParallel = 3;

  // Deleting asks first. Listened for on the document, so a refreshed listing is covered too.
  document.addEventListener('submit', (event) => {
    const form = event.target;
    if (!form.classList || !form.classList.contains('delete')) return;
    const field = form.querySelector('input[name="delete"]');
    if (!window.confirm('Delete "' + (field ? field.value : '') + '"?')) event.preventDefault();
  });

  const form = document.getElementById('upload-form');
  if (!form || !window.FormData || !window.XMLHttpRequest) return;
  const fileInput = document.getElementById('upload-files');
  const folderInput = document.getElementById('upload-folder');
  const dropZone = document.getElementById('drop-zone');
  const queueList = document.getElementById('upload-queue');
  const replaceBox = form.querySelector('input[name="replace"]');
  // The folder's own URL: the forms have no action, so the page posts to itself.
  const target = window.location.pathname;

  document.documentElement.classList.add('js');
  const hint = dropZone ? dropZone.querySelector('.drop-hint') : null;
  if (hint) hint.hidden = false;

  const waiting = [];
  let running = 0;
  // Whether anything was sent since the listing was last refreshed.
  let sentSinceRefresh = false;

  function formatBytes(count) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = count;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit++;
    }
    return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 1 : 0)) + ' ' + units[unit];
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function lastSegment(path) {
    return path.slice(path.lastIndexOf('/') + 1);
  }

  function addRow(path) {
    const row = element('li', 'task');
    const parts = {
      row: row,
      progress: element('progress'),
      status: element('span', 'task-status', 'Waiting'),
      cancel: element('button', 'task-cancel', 'Cancel'),
    };
    parts.progress.max = 1;
    parts.progress.value = 0;
    parts.cancel.type = 'button';
    row.appendChild(element('span', 'task-name', path));
    row.appendChild(parts.progress);
    row.appendChild(parts.cancel);
    row.appendChild(parts.status);
    queueList.appendChild(row);
    return parts;
  }

  function finish(task, state, text) {
    if (task.finished) return;
    task.finished = true;
    task.row.classList.add(state);
    task.status.textContent = text;
    task.cancel.hidden = true;
    if (state === 'done') task.progress.value = 1;
  }

  function addFailed(path, text) {
    const task = addRow(path);
    finish(task, 'failed', text);
  }

  // The server says why in plain text; an HTML page (from a proxy, say) is not shown as markup.
  function errorText(xhr) {
    const type = xhr.getResponseHeader('Content-Type') || '';
    const body = type.indexOf('text/plain') === 0 ? xhr.responseText.trim() : '';
    const reason = body || xhr.statusText || 'failed';
    return 'Error ' + xhr.status + ': ' + reason.slice(0, 300);
  }

  // The server may store the file under another name when one of that name exists.
  function doneText(xhr, task) {
    try {
      const answer = JSON.parse(xhr.responseText);
      const stored = answer && answer.files && answer.files[0] ? answer.files[0].name : '';
      if (stored && stored !== lastSegment(task.path)) return 'Done, saved as ' + stored;
    } catch (ignored) {
      // An answer without JSON still means the file is stored.
    }
    return 'Done';
  }

  function showProgress(task, fraction) {
    task.progress.value = fraction;
    const sent = Math.min(task.file.size, Math.round(task.file.size * fraction));
    task.status.textContent =
      Math.floor(fraction * 100) + '% (' + formatBytes(sent) + ' of ' + formatBytes(task.file.size) + ')';
  }

  function start(task) {
    running++;
    sentSinceRefresh = true;
    const body = new FormData();
    // The server reads the fields in order: "replace" must come before the file.
    if (task.replace) body.append('replace', '1');
    body.append('file', task.file, task.path);
    const xhr = new XMLHttpRequest();
    task.xhr = xhr;
    xhr.open('POST', target);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable && event.total > 0) showProgress(task, event.loaded / event.total);
    });
    xhr.addEventListener('load', () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        finish(task, 'done', doneText(xhr, task));
      } else {
        finish(task, 'failed', errorText(xhr));
      }
    });
    xhr.addEventListener('error', () => finish(task, 'failed', 'Error: the connection failed'));
    xhr.addEventListener('abort', () => finish(task, 'cancelled', 'Cancelled'));
    xhr.addEventListener('loadend', () => {
      running--;
      pump();
    });
    showProgress(task, 0);
    xhr.send(body);
  }

  function pump() {
    while (running < kMaxParallel && waiting.length > 0) start(waiting.shift());
    if (running === 0 && waiting.length === 0 && sentSinceRefresh) {
      sentSinceRefresh = false;
      refreshListing();
    }
  }

  function cancel(task) {
    if (task.finished) return;
    if (task.xhr) {
      task.xhr.abort();
      return;
    }
    waiting.splice(waiting.indexOf(task), 1);
    finish(task, 'cancelled', 'Cancelled');
    pump();
  }

  // Each item is {file, path}; path is the name relative to this folder.
  function enqueue(items) {
    const replace = replaceBox ? replaceBox.checked : false;
    for (const item of items) {
      const task = addRow(item.path);
      task.file = item.file;
      task.path = item.path;
      task.replace = replace;
      task.cancel.addEventListener('click', () => cancel(task));
      waiting.push(task);
    }
    pump();
  }

  function pickedItems(input) {
    return Array.from(input.files || []).map((file) => ({ file: file, path: file.webkitRelativePath || file.name }));
  }

  // The new listing replaces the shown one; the rows of the uploads stay, with their outcomes.
  function refreshListing() {
    const table = document.getElementById('entries');
    if (!table) return;
    const xhr = new XMLHttpRequest();
    xhr.open('GET', target);
    xhr.responseType = 'document';
    xhr.setRequestHeader('Cache-Control', 'no-cache');
    xhr.addEventListener('load', () => {
      const fresh = xhr.status === 200 && xhr.response ? xhr.response.getElementById('entries') : null;
      if (fresh && table.parentNode) table.parentNode.replaceChild(document.importNode(fresh, true), table);
    });
    xhr.send();
  }

  for (const input of [fileInput, folderInput]) {
    if (!input) continue;
    input.addEventListener('change', () => {
      enqueue(pickedItems(input));
      input.value = '';
    });
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    for (const input of [fileInput, folderInput]) {
      if (!input) continue;
      enqueue(pickedItems(input));
      input.value = '';
    }
  });

  // Dropped folders are walked with the entries API, keeping each file's path below the drop.
  function readBatch(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  }

  function fileOf(entry) {
    return new Promise((resolve, reject) => entry.file(resolve, reject));
  }

  async function collect(entry, items) {
    const path = entry.fullPath.replace(/^\/+/, '');
    try {
      if (entry.isFile) {
        items.push({ file: await fileOf(entry), path: path });
      } else if (entry.isDirectory) {
        const reader = entry.createReader();
        // A reader hands out a folder's entries in batches until an empty one.
        for (let batch = await readBatch(reader); batch.length > 0; batch = await readBatch(reader)) {
          for (const child of batch) await collect(child, items);
        }
      }
    } catch (error) {
      addFailed(path, 'Error: could not be read');
    }
  }

  async function uploadDropped(entries, files) {
    if (entries.length === 0) {
      enqueue(files.map((file) => ({ file: file, path: file.name })));
      return;
    }
    for (const entry of entries) {
      const items = [];
      await collect(entry, items);
      enqueue(items);
    }
  }

  function carriesFiles(event) {
    return event.dataTransfer && Array.from(event.dataTransfer.types || []).indexOf('Files') >= 0;
  }

  // The whole page takes drops, so a file that misses the zone is uploaded rather than opened.
  let dragDepth = 0;
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth++;
    if (dropZone) dropZone.classList.add('over');
  });
  document.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0 && dropZone) dropZone.classList.remove('over');
  });
  document.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth = 0;
    if (dropZone) dropZone.classList.remove('over');
    // The items can only be read while the event is handled; the walk through folders comes after.
    const entries = [];
    for (const item of Array.from(event.dataTransfer.items || [])) {
      const entry = item.kind === 'file' && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) entries.push(entry);
    }
    uploadDropped(entries, Array.from(event.dataTransfer.files || []));
  });

  window.addEventListener('beforeunload', (event) => {
    if (running === 0 && waiting.length === 0) return;
    event.preventDefault();
    event.returnValue = '';
  });
})();
)js";

// Several classes are set by the script, not the page: "js" on the root hides the submit button,
// "over" marks the drop zone, "done" and "failed" colour a task's status, while "cancelled" has no
// rule and keeps the plain colour. The hidden rule is marked important so that a class setting
// display cannot bring a hidden element back. The fill of the "over" zone repeats the accent with
// an alpha byte, so a new accent must be changed in both places. The narrow-screen block must stay
// last: its cell padding has the same specificity as the earlier rule and wins only by order.
constexpr std::string_view kUploadStyle =
    R"css(/* The upload page: readable from a 360 px phone to a desktop, with controls large enough for a finger. */
:root {
  color-scheme: light dark;
  --accent: #0b63c5;
  --line: #8886;
  --touch: 2.75rem;
}
* {
  box-sizing: border-box;
}
[hidden] {
  display: none !important;
}
body {
  margin: 0 auto;
  max-width: 60rem;
  padding: 1rem;
  font: 1rem/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
}
h1 {
  font-size: 1.4rem;
  overflow-wrap: anywhere;
}
button,
input {
  font: inherit;
}
button {
  min-height: var(--touch);
  padding: 0.5rem 1rem;
  border: 1px solid var(--line);
  border-radius: 0.4rem;
  cursor: pointer;
}
button.primary {
  background: var(--accent);
  border-color: var(--accent);
  color: #fff;
}
.upload,
.mkdir {
  margin: 0 0 1.5rem;
}
.drop-zone {
  display: flex;
  align-items: center;
  justify-content: center;
  min-height: 8rem;
  margin-bottom: 0.75rem;
  padding: 1rem;
  border: 2px dashed var(--line);
  border-radius: 0.75rem;
  text-align: center;
  cursor: pointer;
}
.drop-zone.over {
  border-color: var(--accent);
  background: #0b63c51f;
}
.replace {
  display: flex;
  align-items: center;
  gap: 0.5rem;
  min-height: var(--touch);
}
.replace input {
  width: 1.5rem;
  height: 1.5rem;
}
.pickers {
  display: flex;
  flex-wrap: wrap;
  gap: 0.75rem;
  margin-bottom: 0.75rem;
}
.picker {
  display: flex;
  flex: 1 1 15rem;
  flex-direction: column;
  gap: 0.25rem;
}
input[type="file"] {
  width: 100%;
  min-height: var(--touch);
}
input[type="file"]::file-selector-button {
  min-height: var(--touch);
  margin-right: 0.75rem;
  padding: 0.5rem 1rem;
  font: inherit;
}
/* With the script, picking files starts their upload at once. */
.js #upload-submit {
  display: none;
}
.mkdir {
  display: flex;
  flex-wrap: wrap;
  align-items: flex-end;
  gap: 0.5rem;
}
.mkdir label {
  display: flex;
  flex: 1 1 12rem;
  flex-direction: column;
}
.mkdir input {
  min-height: var(--touch);
  padding: 0.5rem;
}
.queue {
  margin: 0.75rem 0 0;
  padding: 0;
  list-style: none;
}
.task {
  display: grid;
  grid-template-areas: "name name" "bar cancel" "status status";
  grid-template-columns: 1fr auto;
  align-items: center;
  gap: 0.25rem 0.75rem;
  padding: 0.5rem 0;
  border-bottom: 1px solid var(--line);
}
.task-name {
  grid-area: name;
  overflow-wrap: anywhere;
}
.task progress {
  grid-area: bar;
  width: 100%;
  height: 1rem;
}
.task-cancel {
  grid-area: cancel;
}
.task-status {
  grid-area: status;
  font-size: 0.9rem;
  overflow-wrap: anywhere;
}
.task.done .task-status {
  color: #2e7d32;
}
.task.failed .task-status {
  color: #d32f2f;
}
.entries {
  width: 100%;
  border-collapse: collapse;
}
.entries th,
.entries td {
  padding: 0.25rem 0.5rem;
  border-bottom: 1px solid var(--line);
  text-align: left;
  vertical-align: middle;
}
.entries .name {
  overflow-wrap: anywhere;
}
.entries .name a {
  display: block;
  padding: 0.5rem 0;
}
.entries .size {
  text-align: right;
  white-space: nowrap;
}
.entries .modified {
  white-space: nowrap;
}
.entries .actions {
  width: 1%;
  text-align: right;
}
.delete {
  margin: 0;
}
@media (max-width: 40rem) {
  body {
    padding: 0.75rem;
  }
  .entries .modified {
    display: none;
  }
  .entries th,
  .entries td {
    padding: 0.25rem;
  }
}
)css";

// One file the program can send from memory. The views own nothing; they point at string literals,
// which live as long as the program, so copies of them stay valid without anyone freeing anything.
struct TUploadPageAsset {
  // The part of the path after kUploadAssetPrefix, without a leading slash of its own. The folder
  // page builds its links from the same names, so renaming an asset means changing Head in
  // UploadFolderPage.cpp too, or the page loses its style or script.
  std::string_view Name;
  // The whole text to send. Its length is found by looking for the terminating NUL, as for any
  // view made from a literal, so a NUL inside the text would cut it short there. The text starts
  // right after the literal's opening parenthesis, so it has no blank first line.
  std::string_view Body;
  // The complete header value, charset included. It has to match the body: the folder page starts
  // with a doctype, and in that mode browsers ignore a stylesheet that is not sent as text/css.
  std::string_view ContentType;
};

// The count in the type must match the rows. Too many rows do not compile, but too few do: with 3
// in the type and two rows, the third entry would have an empty name, and a request for the bare
// prefix would then match it with an empty body. The order of the rows does not matter while the
// names differ. The outer pair of braces is for the plain array inside std::array, which a list of
// braced rows needs.
constexpr std::array<TUploadPageAsset, 2> kAssets = {{
    {"upload.js", kUploadScript, "text/javascript; charset=utf-8"},
    {"upload.css", kUploadStyle, "text/css; charset=utf-8"},
}};

}  // namespace

// Looks a path up in the built-in table without touching the file system. On true both outputs are
// set; on false both keep what they held, so the caller must test the result before using them.
// The path is compared as it comes, with no decoding and no removal of a query, so it must arrive
// decoded and bare. The returned views do not refer to the path and outlive it. Only constants are
// read, so calls from several connection threads need no lock.
bool FindUploadPageAsset(std::string_view documentPath, std::string_view& body,
                         std::string_view& contentType) {
  // This has to come before substr, which throws std::out_of_range when its start lies beyond the
  // end of the text, as it would for a path shorter than the prefix. A path equal to the prefix
  // passes and gives an empty name, which matches neither row.
  if (!documentPath.starts_with(kUploadAssetPrefix)) return false;
  // A view into the caller's path, used only until the return. The prefix followed by upload.css
  // leaves upload.css; with a further folder in between, the folder stays part of the name and
  // nothing matches.
  const std::string_view name = documentPath.substr(kUploadAssetPrefix.size());
  for (const TUploadPageAsset& asset : kAssets) {
    // The whole name must be equal, case included: neither Upload.js nor upload.js.map finds the
    // script.
    if (asset.Name == name) {
      // Copies a pointer and a length, not the text. Both outputs come from the same row, so a
      // body is not paired with the other asset's type.
      body = asset.Body;
      contentType = asset.ContentType;
      return true;
    }
  }
  // Reached for a path under the prefix that names no asset. The caller gets the same answer as
  // for a path outside the prefix and cannot tell the two apart.
  return false;
}

}  // namespace httpserver
