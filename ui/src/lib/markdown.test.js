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
    ];
    for (const [text, html] of cases) expect(renderBlocks(text), text).toBe(`<p>${html}</p>`);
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
