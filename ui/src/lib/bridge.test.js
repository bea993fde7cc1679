import { describe, expect, it, vi } from 'vitest';
import {
  SLICED_REPLY_CHARS,
  createBridge,
  httpTransport,
  parseReply,
  listHead,
  HEAD_CHARS,
  selectTransport,
  webkitTransport,
} from './bridge.js';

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

// A window whose shell answers a long reply with where to fetch its `parts` parts; `fetched`
// lists the URLs fetched, and each part's body comes in pieces of `piece` bytes.
function fetchedWindow(text, { parts = 3, piece = 64 * 1024, pause, pauseLater } = {}) {
  const fetched = [];
  const size = Math.ceil(text.length / parts);
  const bodies = new Map();
  for (let i = 0; i < parts; i++) bodies.set(`/bridge-reply/part${i}`, text.slice(i * size, (i + 1) * size));
  const fetch = async (url) => {
    fetched.push(url);
    const bytes = new TextEncoder().encode(bodies.get(new URL(url).pathname));
    return new Response(
      new ReadableStream({
        start(controller) {
          for (let at = 0; at < bytes.length; at += piece) controller.enqueue(bytes.slice(at, at + piece));
          controller.close();
        },
      }),
    );
  };
  const win = {
    location: { href: 'parlix://localhost/' },
    webkit: { messageHandlers: { parlix: { postMessage: async () => ({ fetch: [...bodies.keys()] }) } } },
  };
  return {
    transport: webkitTransport(win, { fetch, ...(pause ? { pause } : {}), ...(pauseLater ? { pauseLater } : {}) }),
    fetched,
  };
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

// A list long enough to be parsed in slices, with texts that hold what could confuse a cut:
// commas, escaped line breaks, brackets and quotes.
const LONG_LIST = Array.from({ length: 3_000 }, (_, i) => ({
  id: `2024-01-01_10-00-${i}_Gesprek`,
  text: `Eerst, dan "dit",\n]} en [{ ${'woord '.repeat(20)}`,
  nested: { n: i, list: [i, [i]] },
}));
// The core's form: one element per line.
const perLine = (list) => `[\n${list.map((e) => JSON.stringify(e)).join(',\n')}\n]`;

describe('long replies', () => {
  it('parse to the same value whatever the layout, in slices only where the core wrote one element per line', async () => {
    const cases = [
      { name: 'one element per line', text: perLine(LONG_LIST), sliced: true },
      { name: 'compact', text: JSON.stringify(LONG_LIST), sliced: false },
      { name: 'indented', text: JSON.stringify(LONG_LIST, null, 2), sliced: false },
      { name: 'an object', text: JSON.stringify({ list: LONG_LIST }), sliced: false },
      { name: 'lines cut inside elements', text: `[\n${JSON.stringify(LONG_LIST, null, 1).slice(2)}`, sliced: false },
      { name: 'short', text: perLine(LONG_LIST.slice(0, 3)), sliced: false },
    ];
    // The text whole and as the pieces it may arrive in: cut anywhere, also inside the opening
    // "[\n", between the comma and the line break of a separator and inside the closing "\n]".
    const split = (text, points) => [0, ...points].map((p, i, all) => text.slice(p, all[i + 1] ?? text.length));
    const layouts = (text) => ({
      whole: text,
      'in pieces of 1,000': split(
        text,
        Array.from({ length: Math.ceil(text.length / 1000) - 1 }, (_, i) => (i + 1) * 1000),
      ),
      'cut at the edges': split(text, [1, Math.max(2, text.indexOf(',\n') + 1), text.length - 1]),
    });
    for (const { name, text, sliced } of cases) {
      for (const [how, reply] of Object.entries(layouts(text))) {
        let pauses = 0;
        const value = await parseReply(reply, async () => void pauses++);
        expect(value, `${name}, ${how}`).toEqual(JSON.parse(text));
        expect(pauses > 0, `${name}, ${how}`).toBe(sliced);
      }
    }
    expect(perLine(LONG_LIST).length).toBeGreaterThan(SLICED_REPLY_CHARS);
  });

  it('are decoded a slice at a time as they arrive, also from one large piece', async () => {
    // Not one element per line, so every pause is one of the reading; the slices cut characters.
    const list = Array.from({ length: 2_000 }, (_, i) => ({ id: i, text: 'Café Überleg 🎙 … '.repeat(10) }));
    const bytes = new TextEncoder().encode(JSON.stringify(list));
    const fetch = async () =>
      new Response(
        new ReadableStream({
          start(controller) {
            controller.enqueue(bytes);
            controller.close();
          },
        }),
      );
    let pauses = 0;
    const pause = async () => void pauses++;
    const bridge = createBridge(
      httpTransport('http://127.0.0.1:4000/tok/', { fetch, EventSource: FakeEventSource, pause }),
    );
    await expect(bridge.invoke('get_sessions')).resolves.toEqual(list);
    expect(pauses).toBe(Math.floor(bytes.length / (128 * 1024)));
  });

  it('pass each slice through the caller as it is parsed, and hold what it answers, over both transports', async () => {
    // The caller's own objects for the elements, as a reload puts back the records it has.
    const mine = new Map(LONG_LIST.map((e) => [e.id, { mine: e.id }]));
    const transports = (text) => [
      ['window', webkitTransport({ webkit: { messageHandlers: { parlix: { postMessage: async () => text } } } })],
      [
        'test host',
        httpTransport('http://127.0.0.1:4000/tok/', {
          fetch: fakeFetch(() => ({ body: text })),
          EventSource: FakeEventSource,
        }),
      ],
    ];
    for (const [name, transport] of [
      ...transports(perLine(LONG_LIST)),
      ['window, fetched', fetchedWindow(perLine(LONG_LIST)).transport],
    ]) {
      let calls = 0;
      const slices = (elements) => (calls++, elements.map((e) => mine.get(e.id)));
      const value = await createBridge(transport).invoke('get_sessions', {}, { slices });
      expect(calls, name).toBeGreaterThan(1);
      expect(value.length, name).toBe(LONG_LIST.length);
      value.forEach((v, i) => expect(v, `${name} ${i}`).toBe(mine.get(LONG_LIST[i].id)));
    }
    // A short list is parsed whole, and its elements are the caller's to compare.
    const short = LONG_LIST.slice(0, 3);
    for (const [name, transport] of transports(perLine(short))) {
      const slices = vi.fn((elements) => elements);
      await expect(createBridge(transport).invoke('get_sessions', {}, { slices }), name).resolves.toEqual(short);
      expect(slices, name).not.toHaveBeenCalled();
    }
  });

  it('reject a malformed long reply, and a slice that fails to parse falls back to the whole text', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken = perLine(LONG_LIST).replace('"nested"', 'nested');
    await expect(parseReply(broken, async () => {})).rejects.toMatch(/^malformed reply from the core: /);
    quiet.mockRestore();
  });

  it("are fetched from the page's own origin where the window's shell says, once, and a failed fetch is the call's error", async () => {
    const text = perLine(LONG_LIST);
    // Parts cut anywhere between characters, one of them inside the list's first elements.
    for (const parts of [1, 2, 7]) {
      const { transport, fetched } = fetchedWindow(text, { parts });
      await expect(createBridge(transport).invoke('get_sessions'), `${parts}`).resolves.toEqual(LONG_LIST);
      expect(fetched, `${parts}`).toEqual(
        [...Array(parts).keys()].map((i) => `parlix://localhost/bridge-reply/part${i}`),
      );
    }

    const win = {
      location: { href: 'parlix://localhost/' },
      webkit: { messageHandlers: { parlix: { postMessage: async () => ({ fetch: ['/bridge-reply/gone'] }) } } },
    };
    const failures = [
      ['not found', async () => new Response('no such reply', { status: 404 }), /^cannot fetch the core's reply: 404/],
      [
        'refused',
        async () => {
          throw new TypeError('Load failed');
        },
        /^cannot fetch the core's reply: .*Load failed/,
      ],
    ];
    for (const [name, fetch, error] of failures) {
      await expect(createBridge(webkitTransport(win, { fetch })).invoke('get_sessions'), name).rejects.toMatch(error);
    }
  });

  it('arrive whole when the response comes in small pieces that cut characters apart', async () => {
    const list = [{ title: 'Café Überleg 🎙 …', text: 'a\nb' }, ...LONG_LIST.slice(0, 50)];
    const bytes = new TextEncoder().encode(perLine(list));
    const fetch = async () =>
      new Response(
        new ReadableStream({
          start(controller) {
            for (let at = 0; at < bytes.length; at += 7) controller.enqueue(bytes.slice(at, at + 7));
            controller.close();
          },
        }),
      );
    const bridge = createBridge(httpTransport('http://127.0.0.1:4000/tok/', { fetch, EventSource: FakeEventSource }));
    await expect(bridge.invoke('get_sessions')).resolves.toEqual(list);
  });

  // A reply nothing waits on (`later`) pauses where the browser's own work goes first.
  it.each([false, true])('reach the caller whole over both transports (later: %s)', async (later) => {
    const text = perLine(LONG_LIST);
    const pauses = { pause: 0, pauseLater: 0 };
    const pause = async () => void pauses.pause++;
    const pauseLater = async () => void pauses.pauseLater++;
    const win = { webkit: { messageHandlers: { parlix: { postMessage: async () => text } } } };
    const fetch = fakeFetch(() => ({ body: text }));
    for (const [name, transport] of [
      ['window', webkitTransport(win, { pause, pauseLater })],
      ['window, fetched', fetchedWindow(text, { pause, pauseLater }).transport],
      [
        'test host',
        httpTransport('http://127.0.0.1:4000/tok/', { fetch, EventSource: FakeEventSource, pause, pauseLater }),
      ],
    ]) {
      pauses.pause = pauses.pauseLater = 0;
      await expect(createBridge(transport).invoke('get_sessions', {}, { later }), name).resolves.toEqual(LONG_LIST);
      expect(pauses[later ? 'pauseLater' : 'pause'], name).toBeGreaterThan(0);
      expect(pauses[later ? 'pause' : 'pauseLater'], name).toBe(0);
    }
  });
});

describe('the head of a long list', () => {
  // The response in pieces of this many bytes, as a loaded machine delivers a long reply.
  const streamed = (text, piece) => {
    const bytes = new TextEncoder().encode(text);
    return async () =>
      new Response(
        new ReadableStream({
          start(controller) {
            for (let at = 0; at < bytes.length; at += piece) controller.enqueue(bytes.slice(at, at + piece));
            controller.close();
          },
        }),
      );
  };
  const webkit = (text) =>
    webkitTransport({ webkit: { messageHandlers: { parlix: { postMessage: async () => text } } } });
  const http = (text, piece) =>
    httpTransport('http://127.0.0.1:4000/tok/', { fetch: streamed(text, piece), EventSource: FakeEventSource });

  it('reaches the caller once, before the whole list, as its first elements, over both transports', async () => {
    const cases = [
      { name: 'window', transport: webkit, text: perLine(LONG_LIST), head: true },
      {
        name: 'window, fetched',
        transport: (t) => fetchedWindow(t, { piece: 4096 }).transport,
        text: perLine(LONG_LIST),
        head: true,
      },
      {
        name: 'window, fetched whole',
        transport: (t) => fetchedWindow(t, { parts: 1 }).transport,
        text: perLine(LONG_LIST),
        head: true,
      },
      {
        name: 'window, fetched compact',
        transport: (t) => fetchedWindow(t).transport,
        text: JSON.stringify(LONG_LIST),
        head: false,
      },
      { name: 'test host, small pieces', transport: (t) => http(t, 4096), text: perLine(LONG_LIST), head: true },
      { name: 'test host, one piece', transport: (t) => http(t, 1 << 30), text: perLine(LONG_LIST), head: true },
      { name: 'window, short', transport: webkit, text: perLine(LONG_LIST.slice(0, 3)), head: false },
      { name: 'test host, short', transport: (t) => http(t, 64), text: perLine(LONG_LIST.slice(0, 3)), head: false },
      { name: 'test host, compact', transport: (t) => http(t, 4096), text: JSON.stringify(LONG_LIST), head: false },
    ];
    for (const { name, transport, text, head } of cases) {
      const heads = [];
      let whole = false;
      const reply = createBridge(transport(text))
        .invoke('get_sessions', {}, { head: (first) => heads.push({ first, whole }) })
        .then((value) => {
          whole = true;
          return value;
        });
      await expect(reply, name).resolves.toEqual(JSON.parse(text));
      expect(heads.length, name).toBe(head ? 1 : 0);
      if (!head) continue;
      expect(heads[0].whole, name).toBe(false);
      expect(heads[0].first.length, name).toBeGreaterThan(0);
      expect(heads[0].first.length, name).toBeLessThan(LONG_LIST.length);
      expect(heads[0].first, name).toEqual(LONG_LIST.slice(0, heads[0].first.length));
    }
  });

  it('is taken from whole lines only', () => {
    const text = perLine(LONG_LIST);
    const first = listHead(text);
    expect(first).toEqual(LONG_LIST.slice(0, first.length));
    expect(perLine(first).length).toBeGreaterThan(HEAD_CHARS);
    expect(listHead(text.slice(0, HEAD_CHARS))).toBeNull();
    expect(listHead(JSON.stringify(LONG_LIST))).toBeNull();
    expect(listHead(`[\n${'x'.repeat(HEAD_CHARS)},\n`)).toBeNull();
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
