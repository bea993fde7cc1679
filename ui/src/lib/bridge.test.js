import { describe, expect, it, vi } from 'vitest';
import { createBridge, httpTransport, selectTransport, webkitTransport, PAGE_HOOK } from './bridge.js';

function fakeWebkitWindow(answer) {
  const sent = [];
  const win = {
    location: { href: 'parlix://localhost/' },
    webkit: {
      messageHandlers: {
        parlix: {
          postMessage: async (text) => {
            sent.push(JSON.parse(text));
            return answer(JSON.parse(text));
          },
        },
      },
    },
  };
  return { win, sent };
}

class FakeEventSource {
  static last = null;
  constructor(url) {
    this.url = url;
    FakeEventSource.last = this;
  }
  open() {
    this.onopen?.();
  }
  send(frame) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  fail() {
    this.onerror?.();
  }
}

describe('webkit transport', () => {
  it('sends one message per call and resolves with the reply', async () => {
    const { win, sent } = fakeWebkitWindow((m) =>
      JSON.stringify(m.kind === 'invoke' ? { ok: { echoed: m.args } } : { ok: '1.0.6' }),
    );
    const bridge = createBridge(webkitTransport(win));
    await expect(bridge.invoke('rename_session', { id: 'a', newTitle: 'b' })).resolves.toEqual({
      echoed: { id: 'a', newTitle: 'b' },
    });
    await expect(bridge.getVersion()).resolves.toBe('1.0.6');
    expect(sent).toEqual([
      { kind: 'invoke', cmd: 'rename_session', args: { id: 'a', newTitle: 'b' } },
      { kind: 'shell', op: 'app.version', args: {} },
    ]);
  });

  it('rejects with the error text unchanged, and on a malformed reply', async () => {
    const replies = [JSON.stringify({ error: 'Command nope not found' }), 'not json', JSON.stringify([1])];
    const { win } = fakeWebkitWindow(() => replies.shift());
    const bridge = createBridge(webkitTransport(win));
    await expect(bridge.invoke('nope')).rejects.toBe('Command nope not found');
    await expect(bridge.invoke('x')).rejects.toMatch(/^malformed reply/);
    await expect(bridge.invoke('x')).rejects.toMatch(/^malformed reply/);
  });

  it('delivers pushed events to the listeners of that name until they unlisten', async () => {
    const { win } = fakeWebkitWindow(() => '{"ok":null}');
    const bridge = createBridge(webkitTransport(win));
    const got = [];
    const stop = await bridge.listen('mic-level', (e) => got.push(e));
    await bridge.listen('debug', () => got.push('wrong listener'));
    win[PAGE_HOOK].deliver('mic-level', '0.5');
    win[PAGE_HOOK].deliver('mic-level', '{not json');
    stop();
    win[PAGE_HOOK].deliver('mic-level', '0.7');
    expect(got).toEqual([{ event: 'mic-level', payload: 0.5 }]);
    expect(() => {
      win[PAGE_HOOK] = null;
    }).toThrow();
  });

  it('keeps delivering to the other listeners when one throws', async () => {
    const { win } = fakeWebkitWindow(() => '{"ok":null}');
    const bridge = createBridge(webkitTransport(win));
    const got = [];
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    await bridge.listen('debug', () => {
      throw new Error('boom');
    });
    await bridge.listen('debug', (e) => got.push(e.payload));
    win[PAGE_HOOK].deliver('debug', '"hello"');
    quiet.mockRestore();
    expect(got).toEqual(['hello']);
  });
});

describe('http transport', () => {
  const base = 'http://127.0.0.1:4000/tok/';

  it('posts the message to the bridge address below the page', async () => {
    const fetch = vi.fn(async () => ({ text: async () => '{"ok":"http://127.0.0.1:5/t/%2Fa%20b.mp3"}' }));
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    await expect(bridge.convertFileSrc('/a b.mp3')).resolves.toBe('http://127.0.0.1:5/t/%2Fa%20b.mp3');
    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:4000/tok/bridge');
    expect(init.method).toBe('POST');
    expect(JSON.parse(init.body)).toEqual({
      kind: 'shell',
      op: 'path.convert_file_src',
      args: { path: '/a b.mp3', scheme: 'audiostream' },
    });
  });

  it('turns a network failure into a rejected call', async () => {
    const fetch = async () => {
      throw new TypeError('Failed to fetch');
    };
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    await expect(bridge.invoke('get_sessions')).rejects.toMatch(/cannot reach the core/);
  });

  it('resolves listen once the stream is open and routes frames by event name', async () => {
    const bridge = createBridge(httpTransport(base, { fetch: vi.fn(), EventSource: FakeEventSource }));
    const got = [];
    let resolved = false;
    const pending = bridge.listen('transcription', (e) => got.push(e)).then((stop) => {
      resolved = true;
      return stop;
    });
    await Promise.resolve();
    expect(resolved).toBe(false);
    const source = FakeEventSource.last;
    expect(source.url).toBe('http://127.0.0.1:4000/tok/events');
    source.open();
    const stop = await pending;
    source.send({ event: 'transcription', payload: { text: 'hallo' } });
    source.send({ event: 'debug', payload: 'x' });
    source.send('garbage');
    stop();
    source.send({ event: 'transcription', payload: { text: 'later' } });
    expect(got).toEqual([{ event: 'transcription', payload: { text: 'hallo' } }]);
  });

  it('rejects listen when the stream cannot be opened, and tries again on the next listen', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = createBridge(httpTransport(base, { fetch: vi.fn(), EventSource: FakeEventSource }));
    const first = bridge.listen('debug', () => {});
    const failed = FakeEventSource.last;
    failed.fail();
    await expect(first).rejects.toMatch(/event stream/);
    const second = bridge.listen('debug', () => {});
    expect(FakeEventSource.last).not.toBe(failed);
    FakeEventSource.last.open();
    await expect(second).resolves.toBeTypeOf('function');
    quiet.mockRestore();
  });
});

describe('transport choice', () => {
  it('uses the message handler in the window and HTTP below the page elsewhere', async () => {
    const { win, sent } = fakeWebkitWindow(() => '{"ok":1}');
    await createBridge(selectTransport(win)).invoke('a');
    expect(sent).toHaveLength(1);

    const fetch = vi.fn(async () => ({ text: async () => '{"ok":2}' }));
    vi.stubGlobal('fetch', fetch);
    const plain = { location: { href: 'http://127.0.0.1:9/tok/index.html' } };
    await expect(createBridge(selectTransport(plain)).invoke('b')).resolves.toBe(2);
    expect(fetch.mock.calls[0][0]).toBe('http://127.0.0.1:9/tok/bridge');
    vi.unstubAllGlobals();
  });
});
