import { describe, expect, it, vi } from 'vitest';
import { createBridge, httpTransport, parseReply, selectTransport, webkitTransport } from './bridge.js';

// A window whose message handler answers like the shell: the reply's JSON text, or a rejection.
function fakeWebkitWindow(answer = () => null) {
  const sent = [];
  const win = {
    location: { href: 'parlix://localhost/' },
    webkit: {
      messageHandlers: {
        parlix: {
          postMessage: async (text) => {
            const message = JSON.parse(text);
            sent.push(message);
            return JSON.stringify(await answer(message));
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
  close() {}
}

function fakeFetch(answer) {
  return vi.fn(async (url, init) => {
    const { status = 200, error = false, body } = await answer(JSON.parse(init.body), url);
    const headers = new Map(error ? [['Parlix-Reply', 'error']] : []);
    return { ok: status < 300, status, headers, text: async () => body };
  });
}

describe('webkit transport', () => {
  it('sends one message per call and resolves with the reply', async () => {
    const { win, sent } = fakeWebkitWindow((m) => (m.cmd ? { echoed: m.args } : '1.0.6'));
    const bridge = createBridge(webkitTransport(win));
    await expect(bridge.invoke('rename_session', { id: 'a', newTitle: 'b' })).resolves.toEqual({
      echoed: { id: 'a', newTitle: 'b' },
    });
    await expect(bridge.invoke('get_sessions')).resolves.toEqual({ echoed: {} });
    await expect(bridge.getVersion()).resolves.toBe('1.0.6');
    expect(sent).toEqual([
      { cmd: 'rename_session', args: { id: 'a', newTitle: 'b' } },
      { cmd: 'get_sessions', args: {} },
      { shell: 'app.version', args: {} },
    ]);
  });

  it('rejects with the error text unchanged, and on a malformed reply', async () => {
    const win = {
      webkit: {
        messageHandlers: {
          parlix: {
            postMessage: vi
              .fn()
              .mockRejectedValueOnce('Command nope not found')
              .mockRejectedValueOnce(new Error('Session not found: x'))
              .mockResolvedValueOnce('not json'),
          },
        },
      },
    };
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = createBridge(webkitTransport(win));
    await expect(bridge.invoke('nope')).rejects.toBe('Command nope not found');
    await expect(bridge.invoke('x')).rejects.toBe('Session not found: x');
    await expect(bridge.invoke('x')).rejects.toMatch(/^malformed reply/);
    quiet.mockRestore();
  });

  it("keeps the listeners itself and takes the events from the shell's pipe", async () => {
    const { win, sent } = fakeWebkitWindow();
    const bridge = createBridge(webkitTransport(win));
    await expect(bridge.listen('debug', () => {})).rejects.toBe('the window has no event bridge');
    let deliver = null;
    win.__parlix = { receive: (callback) => (deliver = callback) };
    const got = [];
    const stopA = await bridge.listen('debug', () => {
      throw new Error('boom');
    });
    const stopB = await bridge.listen('debug', (e) => got.push(e));
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    deliver('debug', '"one"');
    deliver('debug', 'not json');
    deliver('other', '1');
    quiet.mockRestore();
    stopA();
    stopA();
    deliver('debug', '{"n":2}');
    stopB();
    deliver('debug', '3');
    expect(got).toEqual([
      { event: 'debug', payload: 'one' },
      { event: 'debug', payload: { n: 2 } },
    ]);
    await vi.waitFor(() => expect(sent).toEqual([{ listen: 'debug' }, { unlisten: 'debug' }]));
  });

  it('sends raw bytes as a bytes call', async () => {
    const { win, sent } = fakeWebkitWindow();
    await createBridge(webkitTransport(win)).invoke('notify_system', new Uint8Array([1, 2]));
    expect(sent).toEqual([{ cmd: 'notify_system', bytes: true }]);
  });
});

describe('http transport', () => {
  const base = 'http://127.0.0.1:4000/tok/';

  it('posts each message to the bridge below the page and reads the reply or the error text', async () => {
    const fetch = fakeFetch((m) =>
      m.shell
        ? { body: '"http://127.0.0.1:5/t/%2Fa%20b.mp3"' }
        : m.cmd === 'nope'
          ? { error: true, body: 'Command nope not found' }
          : { status: 404, body: 'Not found' },
    );
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    await expect(bridge.convertFileSrc('/a b.mp3')).resolves.toBe('http://127.0.0.1:5/t/%2Fa%20b.mp3');
    await expect(bridge.invoke('nope')).rejects.toBe('Command nope not found');
    await expect(bridge.invoke('x')).rejects.toBe('Not found');
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:4000/tok/bridge');
    expect(init.method).toBe('POST');
    expect(JSON.parse(init.body)).toEqual({
      shell: 'path.convert_file_src',
      args: { path: '/a b.mp3', scheme: 'audiostream' },
    });
  });

  it('turns a network failure into a rejected call', async () => {
    const fetch = async () => {
      throw new TypeError('Failed to fetch');
    };
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    await expect(bridge.invoke('get_sessions')).rejects.toBe('cannot reach the core: Failed to fetch');
  });

  it('opens the stream before telling the core, and routes frames by event name', async () => {
    const fetch = fakeFetch(() => ({ body: 'null' }));
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    const got = [];
    const pending = bridge.listen('transcription', (e) => got.push(e));
    await Promise.resolve();
    expect(fetch).not.toHaveBeenCalled();
    const source = FakeEventSource.last;
    expect(source.url).toBe('http://127.0.0.1:4000/tok/events');
    source.open();
    const stop = await pending;
    expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({ listen: 'transcription' });
    source.send({ event: 'transcription', payload: { text: 'hallo' } });
    source.send({ event: 'debug', payload: 'x' });
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    source.send('garbage');
    quiet.mockRestore();
    stop();
    source.send({ event: 'transcription', payload: { text: 'later' } });
    expect(got).toEqual([{ event: 'transcription', payload: { text: 'hallo' } }]);
    await vi.waitFor(() => expect(JSON.parse(fetch.mock.calls[1][1].body)).toEqual({ unlisten: 'transcription' }));
  });

  it('tells the core of the first listener and the last one leaving, and goes on past a throwing one', async () => {
    const fetch = fakeFetch(() => ({ body: 'null' }));
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    const got = [];
    const first = bridge.listen('mic-level', () => {
      throw new Error('boom');
    });
    FakeEventSource.last.open();
    const stopA = await first;
    const stopB = await bridge.listen('mic-level', (e) => got.push(e.payload));
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    FakeEventSource.last.send({ event: 'mic-level', payload: 0.5 });
    quiet.mockRestore();
    stopA();
    stopA();
    FakeEventSource.last.send({ event: 'mic-level', payload: 0.7 });
    stopB();
    FakeEventSource.last.send({ event: 'mic-level', payload: 0.9 });
    expect(got).toEqual([0.5, 0.7]);
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    expect(fetch.mock.calls.map((c) => JSON.parse(c[1].body))).toEqual([
      { listen: 'mic-level' },
      { unlisten: 'mic-level' },
    ]);
  });

  it('rejects listen when the stream cannot be opened, and tries again on the next listen', async () => {
    const fetch = fakeFetch(() => ({ body: 'null' }));
    const bridge = createBridge(httpTransport(base, { fetch, EventSource: FakeEventSource }));
    const first = bridge.listen('debug', () => {});
    await Promise.resolve();
    const failed = FakeEventSource.last;
    failed.fail();
    await expect(first).rejects.toMatch(/event stream/);
    const second = bridge.listen('debug', () => {});
    await Promise.resolve();
    expect(FakeEventSource.last).not.toBe(failed);
    FakeEventSource.last.open();
    await expect(second).resolves.toBeTypeOf('function');
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});

// A long list reply, with texts that hold what could confuse a reader: commas, escaped line
// breaks, brackets and quotes, in the core's form of one element per line.
const LONG_LIST = Array.from({ length: 3_000 }, (_, i) => ({
  id: `2024-01-01_10-00-${i}_Gesprek`,
  text: `Eerst, dan "dit",\n]} en [{ ${'woord '.repeat(20)}`,
}));
const perLine = (list) => `[\n${list.map((e) => JSON.stringify(e)).join(',\n')}\n]`;

describe('replies', () => {
  it('parse whole over both transports, in any layout; a malformed one is the error of the call', async () => {
    for (const text of [perLine(LONG_LIST), JSON.stringify(LONG_LIST)]) {
      const win = {
        location: { href: 'parlix://localhost/' },
        webkit: { messageHandlers: { parlix: { postMessage: async () => text } } },
      };
      expect(await webkitTransport(win).send({ cmd: 'get_sessions' })).toEqual(LONG_LIST);
      const fetch = fakeFetch(() => ({ body: text }));
      const http = httpTransport('http://127.0.0.1:1/p/', { fetch, EventSource: FakeEventSource });
      expect(await http.send({ cmd: 'get_sessions' })).toEqual(LONG_LIST);
    }
    expect(() => parseReply('[\n{"id": 1},\n')).toThrow(/malformed reply/);
  });
});

describe('transport choice', () => {
  it('uses the message handler in the window and HTTP below the page elsewhere', async () => {
    const { win, sent } = fakeWebkitWindow(() => 1);
    await createBridge(selectTransport(win)).invoke('a');
    expect(sent).toHaveLength(1);

    const fetch = fakeFetch(() => ({ body: '2' }));
    vi.stubGlobal('fetch', fetch);
    const plain = { location: { href: 'http://127.0.0.1:9/tok/index.html' } };
    await expect(createBridge(selectTransport(plain)).invoke('b')).resolves.toBe(2);
    expect(fetch.mock.calls[0][0]).toBe('http://127.0.0.1:9/tok/bridge');
    vi.unstubAllGlobals();
  });
});

describe('updater', () => {
  it("hands the core's progress reports to the callback while the install runs, then stops listening", async () => {
    const { win, sent } = fakeWebkitWindow();
    let deliver = null;
    win.__parlix = { receive: (callback) => (deliver = callback) };
    win.webkit.messageHandlers.parlix.postMessage = async (text) => {
      const message = JSON.parse(text);
      sent.push(message);
      if (message.shell === 'updater.check') return JSON.stringify({ version: '1.1.0', date: 'd', body: 'b' });
      if (message.shell === 'updater.download_and_install') {
        deliver('updater-progress', '{"event":"Started","data":{"contentLength":10}}');
        deliver('updater-progress', '{"event":"Progress","data":{"chunkLength":10}}');
        deliver('updater-progress', '{"event":"Finished"}');
      }
      return 'null';
    };
    const update = await createBridge(webkitTransport(win)).checkUpdate();
    expect(update.version).toBe('1.1.0');
    const reports = [];
    await update.downloadAndInstall((report) => reports.push(report.event));
    expect(reports).toEqual(['Started', 'Progress', 'Finished']);
    expect(sent).toContainEqual({ listen: 'updater-progress' });
    expect(sent).toContainEqual({ unlisten: 'updater-progress' });
  });
});
