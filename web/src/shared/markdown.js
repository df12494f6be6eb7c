// Markdown written by a language model (summaries, notes, answers), shown as formatted text. The
// model's answer is outside input: markdown-it leaves raw HTML as text (html: false), and what it
// renders passes DOMPurify with a short list of formatting tags, so no script, handler, style, frame,
// form or image of the answer ever runs or loads. Links keep their words but not their addresses: a
// click must never take the window away from the application.
import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';

const md = new MarkdownIt({ html: false, linkify: false, typographer: false, breaks: true });

const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'hr', 'ul', 'ol', 'li', 'strong', 'em', 's', 'del', 'code', 'pre', 'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td'];

// The nodes of `text` rendered, ready to append; an empty text gives none.
export function markdownNodes(text) {
  if (typeof text !== 'string' || text.trim() === '') return [];
  const html = DOMPurify.sanitize(md.render(text), { ALLOWED_TAGS, ALLOWED_ATTR: ['start'], KEEP_CONTENT: true });
  const box = document.createElement('div');
  box.innerHTML = html;
  // The line breaks between blocks are markup, not text.
  return [...box.childNodes].filter((n) => n.nodeType !== Node.TEXT_NODE || n.textContent.trim() !== '');
}
