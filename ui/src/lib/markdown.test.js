import { describe, expect, it } from 'vitest';
import { escapeHtml, renderBlocks, renderInline } from './markdown.js';

describe('escaping', () => {
  it('escapes every character that could open markup, in both modes', () => {
    expect(escapeHtml(`<a href="x">'&'</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    expect(renderBlocks('<img src=x onerror=alert(1)>')).toBe('<p>&lt;img src=x onerror=alert(1)&gt;</p>');
    expect(renderInline('<script>**b**</script>')).toBe('&lt;script&gt;<strong>b</strong>&lt;/script&gt;');
  });
});

describe('inline formatting', () => {
  it('formats bold and italics within a line only', () => {
    const cases = [
      ['**bold** and *it* and _it2_', '<strong>bold</strong> and <em>it</em> and <em>it2</em>'],
      ['**a**', '<strong>a</strong>'],
      ['snake_case_name', 'snake<em>case</em>name'],
      ['**no\nbold**', '**no<br>bold**'],
      // Overlapping markers never give crossed tags.
      ['**a *b** c*', '<strong>a *b</strong> c*'],
      ['*a **b* c**', '*a <strong>b* c</strong>'],
      ['_a *b_ c*', '_a <em>b_ c</em>'],
      ['*a **b** c*', '<em>a <strong>b</strong> c</em>'],
      ['**a _b** c_', '<strong>a _b</strong> c_'],
    ];
    for (const [text, html] of cases) expect(renderBlocks(text), text).toBe(`<p>${html}</p>`);
  });
});

describe('well-formed output', () => {
  it('nests every tag it makes, whatever the markers', () => {
    const pieces = ['*', '**', '_', 'a', ' ', '<', '&'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (let n = 0; n < 3000; n++) {
      let text = '';
      for (let i = next() % 12; i >= 0; i--) text += pieces[next() % pieces.length];
      for (const html of [renderBlocks(text), renderInline(text)]) {
        const open = [];
        for (const [, closing, name] of html.matchAll(/<(\/?)(strong|em|p|ul|li)>/g)) {
          if (!closing) open.push(name);
          else expect(open.pop(), `${text} -> ${html}`).toBe(name);
        }
        expect(open, `${text} -> ${html}`).toEqual([]);
        expect(html.replace(/<\/?(strong|em|p|ul|li|br)>/g, '')).not.toMatch(/[<>]/);
      }
    }
  });
});

describe('block mode', () => {
  it('splits at blank lines into paragraphs and lists', () => {
    expect(renderBlocks('- one\n- **two**')).toBe('<ul><li>one</li><li><strong>two</strong></li></ul>');
    expect(renderBlocks('- one\ntwo')).toBe('<p>- one<br>two</p>');
    expect(renderBlocks('  * a\n\t- b')).toBe('<ul><li>a</li><li>b</li></ul>');
    expect(renderBlocks('First\n  \n\n\nSecond\nline\n\n   ')).toBe('<p>First</p><p>Second<br>line</p>');
    expect(renderBlocks('# Heading\n1. item [link](x)')).toBe('<p># Heading<br>1. item [link](x)</p>');
    expect(renderBlocks('')).toBe('');
  });
});

describe('inline mode', () => {
  it('drops an unmatched bold marker and joins lines', () => {
    expect(renderInline('Overview **Decision')).toBe('Overview Decision');
    expect(renderInline('**Decision** was **made')).toBe('<strong>Decision</strong> was made');
    expect(renderInline('a **b** c **d *e*')).toBe('a <strong>b</strong> c *<em>d </em>e*');
    expect(renderInline('  one \n  two\n\nthree ')).toBe('one two three');
  });
});
