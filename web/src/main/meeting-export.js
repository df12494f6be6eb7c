// A meeting's export: the format, what goes in, times and speakers, saved through the back end's
// save dialog (the written path shown, a cancel silent, an error as the back end words it), and the
// Markdown of the same choices, or of the whole meeting, copied to the clipboard.
import { button, el, invoke, statusLine } from '../shared/index.js';

export const UNTITLED_MEETING = 'Untitled meeting';

// The title a meeting is shown under: a title of blanks is no title.
export const meetingTitle = (title) => (typeof title === 'string' && title.trim() !== '' ? title : UNTITLED_MEETING);

const FORMATS = [
  ['md', 'Markdown'],
  ['docx', 'Word'],
  ['txt', 'Plain text'],
  ['srt', 'Subtitles (SubRip)'],
];
const CONTENTS = [
  ['everything', 'Everything'],
  ['summary', 'Summary'],
  ['transcript', 'Transcript'],
];

function options(list) {
  return list.map(([value, label]) => el('option', { value }, label));
}

export async function copyText(text) {
  try {
    await invoke('copy_text', { text });
  } catch (err) {
    // The page's own clipboard serves while the back end's copy is unavailable.
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      throw err;
    }
  }
}

export function meetingExportBlock(id, { untitled = UNTITLED_MEETING } = {}) {
  const status = statusLine();
  const format = el('select', { class: 'export-format', 'aria-label': 'Export format' }, ...options(FORMATS));
  const content = el('select', { class: 'export-content', 'aria-label': 'Export content' }, ...options(CONTENTS));
  const timestamps = el('input', { type: 'checkbox', class: 'export-timestamps', checked: true });
  const speakers = el('input', { type: 'checkbox', class: 'export-speakers', checked: true });
  const choices = () => ({ id, content: content.value, timestamps: timestamps.checked, speakers: speakers.checked, untitled });

  // Subtitles are made from the transcript alone, always timed.
  const follow = () => {
    const srt = format.value === 'srt';
    content.disabled = srt;
    timestamps.disabled = srt;
  };
  format.addEventListener('change', follow);

  async function run(work) {
    try {
      await work();
    } catch (err) {
      status.fail(err);
    }
  }
  const save = button(
    'Export…',
    () =>
      run(async () => {
        const path = await invoke('save_meeting_export', { ...choices(), format: format.value });
        if (path === null || path === undefined) status.clear();
        else status.ok(`Saved to ${path}`);
      }),
    { class: 'export-save' },
  );
  const copy = button(
    'Copy as Markdown',
    () =>
      run(async () => {
        await copyText(await invoke('meeting_export_markdown', choices()));
        status.ok('Copied as Markdown');
      }),
    { class: 'export-copy' },
  );
  const copyAll = button(
    'Copy all as Markdown',
    () =>
      run(async () => {
        await copyText(await invoke('meeting_markdown', { id, untitled }));
        status.ok('Copied the whole meeting as Markdown');
      }),
    { class: 'export-copy-all' },
  );
  follow();
  const node = el(
    'div',
    { class: 'meeting-export' },
    format,
    ' ',
    content,
    ' ',
    el('label', {}, timestamps, ' Timestamps'),
    ' ',
    el('label', {}, speakers, ' Speakers'),
    ' ',
    save,
    ' ',
    copy,
    ' ',
    copyAll,
    status.node,
  );
  return { node };
}
