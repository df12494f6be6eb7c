// Import: files chosen in the system's dialog or given as paths, each shown with its name, size and
// kind; all documents and transcripts put into one meeting with a title on request, summaries on
// or off; each file's progress as "notetaker://import" reports it; then the meetings made and the
// files that failed, each with its sentence.
import { button, el, invoke, listen, messageOf, statusLine } from '../shared/index.js';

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

  function render() {
    rows.clear();
    list.replaceChildren(
      ...files.map((f) => {
        const progress = el('span', { class: 'import-progress' }, f.kind === null ? 'Cannot be imported' : '');
        rows.set(f.path, progress);
        return el(
          'li',
          { class: `entry import-file${f.kind === null ? ' unsupported' : ''}`, 'data-path': f.path },
          el('span', { class: 'entry-text import-name' }, f.name || f.path),
          el('span', { class: 'entry-meta import-size' }, sizeText(f.size)),
          el('span', { class: 'entry-meta import-kind' }, f.kind === null ? '—' : KINDS[f.kind] ?? f.kind),
          progress,
        );
      }),
    );
    empty.hidden = files.length > 0;
    start.disabled = running || !files.some((f) => f.kind !== null);
  }

  const add = (described) => {
    files.push(...described);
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
    results.replaceChildren(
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
    );
  }

  const start = button(
    'Import',
    () =>
      run(async () => {
        running = true;
        render();
        status.ok('Importing…');
        try {
          const request = {
            paths: files.filter((f) => f.kind !== null).map((f) => f.path),
            combine: combine.checked,
            title: combine.checked && title.value.trim() !== '' ? title.value : null,
            summarize: summarize.checked,
          };
          const reports = await invoke('import_files', { request });
          if (disposed) return;
          showResults(reports);
          status.clear();
        } finally {
          running = false;
          if (!disposed) render();
        }
      }),
    { class: 'import-start', disabled: true },
  );

  const stop = listen('notetaker://import', ({ payload }) => {
    const cell = rows.get(payload?.path);
    if (!cell) return;
    let text = STAGES[payload.stage] ?? payload.stage;
    if (payload.stage === 'failed' && payload.error) text = `Failed: ${payload.error}`;
    if (payload.stage === 'done' && payload.notes > 1) text = `Imported (${payload.notes} meetings)`;
    cell.textContent = text;
    cell.dataset.stage = payload.stage;
  });

  render();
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
  );
  return {
    node,
    dispose() {
      disposed = true;
      stop();
    },
  };
}
