// Import: files chosen in the system's dialog or given as paths, each shown with its name, size and
// kind; all documents and transcripts put into one meeting with a title on request, summaries on
// or off; each file's progress as "notetaker://import" reports it; then the meetings made and the
// files that failed, each with its sentence. Another application's export imports on its own.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';
import { callOnce, pendingCall } from './long-calls.js';

const KINDS = {
  document: 'Document',
  spreadsheet: 'Spreadsheet',
  transcript: 'Transcript',
  audio: 'Recording',
};

const STAGES = {
  reading: 'Reading…',
  transcribing: 'Transcribing…',
  summarizing: 'Summarizing…',
  done: 'Imported',
  failed: 'Failed',
};

export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function importScreen() {
  const status = statusLine();
  const files = [];
  const rows = new Map(); // path -> the row's progress cell
  const progress = new Map(); // path -> the last report on it
  const list = el('ul', { class: 'entries import-files' });
  const empty = el('p', { class: 'empty no-import-files' }, 'No files chosen yet.');
  const pathsBox = el('textarea', { class: 'import-paths', rows: 2, placeholder: 'Paths of files or folders, one a line', 'aria-label': 'Paths' });
  const combine = el('input', { type: 'checkbox', class: 'import-combine' });
  const title = el('input', { type: 'text', class: 'import-title', placeholder: 'Title of the combined meeting', 'aria-label': 'Title', disabled: true });
  const summarize = el('input', { type: 'checkbox', class: 'import-summarize', checked: true });
  const results = el('div', { class: 'import-results' });
  let running = false;
  let disposed = false;

  combine.addEventListener('change', () => {
    title.disabled = !combine.checked;
  });

  function showProgress(cell, report) {
    if (!report) {
      cell.textContent = '';
      delete cell.dataset.stage;
      return;
    }
    let text = STAGES[report.stage] ?? report.stage;
    if (report.stage === 'failed' && report.error) text = `Failed: ${report.error}`;
    if (report.stage === 'done' && report.notes > 1) text = `Imported (${report.notes} meetings)`;
    cell.textContent = text;
    cell.dataset.stage = report.stage;
  }

  // A file's end is final: a report that arrives late does not undo it.
  function noteProgress(report) {
    const last = progress.get(report.path);
    if (last && (last.stage === 'done' || last.stage === 'failed')) return;
    progress.set(report.path, report);
    const cell = rows.get(report.path);
    if (cell) showProgress(cell, report);
  }

  function render() {
    rows.clear();
    list.replaceChildren(
      ...files.map((f) => {
        const cell = el('span', { class: 'import-progress' });
        rows.set(f.path, cell);
        if (f.kind === null) cell.textContent = 'Cannot be imported';
        else showProgress(cell, progress.get(f.path));
        return el(
          'li',
          { class: `entry import-file${f.kind === null ? ' unsupported' : ''}`, 'data-path': f.path },
          el('span', { class: 'entry-text import-name' }, f.name || f.path),
          el('span', { class: 'entry-meta import-size' }, sizeText(f.size)),
          el('span', { class: 'entry-meta import-kind' }, f.kind === null ? '—' : KINDS[f.kind] ?? f.kind),
          cell,
        );
      }),
    );
    empty.hidden = files.length > 0;
    start.disabled = running || !files.some((f) => f.kind !== null);
  }

  const add = (described) => {
    files.push(...described);
    progress.clear();
    results.replaceChildren();
    render();
  };

  const run = async (work) => {
    try {
      await work();
    } catch (err) {
      if (!disposed) status.fail(messageOf(err));
    }
  };

  const choose = button('Choose files…', () => run(async () => add(await invoke('pick_import_files'))), { class: 'import-choose' });
  const addPaths = button(
    'Add paths',
    () =>
      run(async () => {
        const paths = pathsBox.value.split('\n').map((p) => p.trim()).filter((p) => p !== '');
        if (paths.length === 0) return;
        add(await invoke('describe_import_files', { paths }));
        pathsBox.value = '';
      }),
    { class: 'import-add-paths' },
  );
  const clear = button('Clear', () => {
    files.length = 0;
    progress.clear();
    results.replaceChildren();
    status.clear();
    render();
  }, { class: 'import-clear' });

  function showResults(reports) {
    const made = [];
    const failed = [];
    for (const r of reports) {
      if (r.stage === 'done' && r.meeting_id && !made.some((m) => m.meeting_id === r.meeting_id)) made.push(r);
      if (r.stage === 'failed') failed.push(r);
    }
    const nameOf = (path) => files.find((f) => f.path === path)?.name ?? path;
    // replaceChildren writes a null as the text "null": the absent parts are filtered out.
    const parts = [
      made.length > 0
        ? el(
            'div',
            { class: 'import-made' },
            el('h3', {}, made.length === 1 ? '1 meeting imported' : `${made.length} meetings imported`),
            el(
              'ul',
              { class: 'entries' },
              ...made.map((r) =>
                el(
                  'li',
                  { class: 'entry import-meeting', 'data-id': r.meeting_id },
                  el('span', { class: 'entry-text' }, reports.filter((o) => o.stage === 'done' && o.meeting_id === r.meeting_id).map((o) => nameOf(o.path)).join(', ')),
                  r.notes > 1 ? el('span', { class: 'entry-meta' }, `${r.notes} meetings`) : null,
                  r.error ? el('span', { class: 'entry-meta import-summary-error' }, `No summary: ${r.error}`) : null,
                ),
              ),
            ),
          )
        : null,
      failed.length > 0
        ? el(
            'div',
            { class: 'import-failed' },
            el('h3', {}, failed.length === 1 ? '1 file could not be imported' : `${failed.length} files could not be imported`),
            el(
              'ul',
              { class: 'entries' },
              ...failed.map((r) =>
                el(
                  'li',
                  { class: 'entry import-failure', 'data-path': r.path },
                  el('span', { class: 'entry-text' }, nameOf(r.path)),
                  el('span', { class: 'entry-meta import-reason' }, r.error ?? ''),
                ),
              ),
            ),
          )
        : null,
    ];
    results.replaceChildren(...parts.filter(Boolean));
  }

  // Waits for an import's answer and shows the meetings made and the files that failed. A screen
  // made while one runs (its user went to another screen and came back) shows the same files.
  async function settleImport(call, chosen) {
    running = true;
    files.splice(0, files.length, ...chosen);
    render();
    status.ok('Importing…');
    try {
      const reports = await call;
      if (disposed) return;
      for (const r of reports) noteProgress(r);
      showResults(reports);
      status.clear();
    } finally {
      running = false;
      if (!disposed) render();
    }
  }

  const start = button(
    'Import',
    () =>
      run(async () => {
        progress.clear();
        const request = {
          paths: files.filter((f) => f.kind !== null).map((f) => f.path),
          combine: combine.checked,
          title: combine.checked && title.value.trim() !== '' ? title.value : null,
          summarize: summarize.checked,
        };
        await settleImport(callOnce('import_files', () => invoke('import_files', { request }), [...files]), [...files]);
      }),
    { class: 'import-start', disabled: true },
  );

  // Another notes application's export: a Granola CSV file, or a folder of Otter transcripts. The
  // count comes with the answer; a screen made while one runs waits for the same answer.
  const otherStatus = statusLine();
  async function settleOther(call) {
    try {
      const count = await call;
      if (disposed) return;
      if (count === null || count === undefined) otherStatus.clear();
      else if (count === 0) otherStatus.ok('The export holds no meetings.');
      else otherStatus.ok(count === 1 ? '1 meeting imported' : `${count} meetings imported`);
    } catch (err) {
      if (!disposed) otherStatus.fail(messageOf(err));
    }
  }
  const fromOther = (from, label) =>
    button(label, () => settleOther(callOnce('import_meetings', () => invoke('import_meetings', { from }))), { class: `import-from-${from}` });

  const stop = listen('notetaker://import', ({ payload }) => {
    if (running && payload?.path) noteProgress(payload);
  });

  render();
  const importing = pendingCall('import_files');
  if (importing) run(() => settleImport(importing.call, importing.about));
  const importingOther = pendingCall('import_meetings');
  if (importingOther) {
    otherStatus.ok('Importing…');
    settleOther(importingOther.call);
  }
  const node = el(
    'section',
    { class: 'screen import-screen' },
    el('h2', {}, 'Import'),
    el('p', { class: 'hint' }, 'Recordings, subtitles, transcripts, documents, PDFs and spreadsheets become meetings. A folder brings the files directly inside it.'),
    el('div', { class: 'import-pick' }, choose, pathsBox, addPaths, clear),
    empty,
    list,
    el(
      'div',
      { class: 'import-options' },
      el('label', {}, combine, ' Put all documents and transcripts into one meeting'),
      title,
      el('label', {}, summarize, ' Write summaries'),
    ),
    el('div', { class: 'import-actions' }, start),
    status.node,
    results,
    el('h3', {}, 'From another application'),
    el('div', { class: 'import-other' }, fromOther('granola', 'Granola export (CSV)…'), fromOther('otter', 'Otter export folder…')),
    otherStatus.node,
  );
  return {
    node,
    dispose() {
      disposed = true;
      stop();
    },
  };
}
