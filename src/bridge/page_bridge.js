// Gives the child's page its one door to the host: TessavinBundle.request(method, ...args).
// Runs at document creation in the main frame; the host fills in the site's origin. Calls are
// handed to the host one after another, in the order they were made, including those made
// before the channel to the host is open.
(function (siteOrigin) {
  "use strict";
  if (window !== window.top || window.location.origin !== siteOrigin)
    return;
  if (Object.prototype.hasOwnProperty.call(window, "TessavinBundle"))
    return;

  /*QWEBCHANNEL*/

  // The channel normally opens within milliseconds; past this the host is taken to be absent
  // and waiting calls fail instead of waiting forever.
  const ConnectLimitMs = 10000;
  const TransportPollMs = 20;

  let endpoint = null;
  let failure = null;
  const waiting = [];

  function settle() {
    for (const [resolve, reject] of waiting.splice(0)) {
      if (endpoint)
        resolve(endpoint);
      else
        reject(failure);
    }
  }

  function connected() {
    if (endpoint)
      return Promise.resolve(endpoint);
    if (failure)
      return Promise.reject(failure);
    return new Promise((resolve, reject) => waiting.push([resolve, reject]));
  }

  const started = Date.now();
  setTimeout(() => {
    if (!endpoint) {
      failure = new Error("The host's bridge is not available.");
      settle();
    }
  }, ConnectLimitMs);

  (function open() {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      if (!failure && Date.now() - started < ConnectLimitMs)
        setTimeout(open, TransportPollMs);
      return;
    }
    new QWebChannel(transport, (channel) => {
      if (failure)
        return;
      endpoint = channel.objects.tessavinbundle;
      settle();
    });
  })();

  let tail = Promise.resolve();

  // Argument 0 longer than this is not sent with the request: the host takes it from here in
  // pieces of this length. The channel writes every message as JSON text and the host parses
  // it again, some 3 ns a character of a file's Base64 only to find that nothing needs escaping;
  // a piece the host takes comes as it is.
  const PieceLength = /*PIECELENGTH*/;

  // The long argument 0 of the request being sent: its text, how far the host has taken it, and
  // what to call once the host is done with it.
  let long = null;

  // What the host calls for the next piece, or with finished true once it is done with the text
  // (the whole of it taken, or the request dropped). Null when there is no piece to take.
  function takePiece(finished) {
    if (!long)
      return null;
    if (finished) {
      const done = long.done;
      long = null;
      done();
      return null;
    }
    const text = long.text;
    const start = long.taken;
    if (start >= text.length)
      return null;
    let end = Math.min(start + PieceLength, text.length);
    // A piece never ends between the two halves of a surrogate pair.
    const unit = text.charCodeAt(end - 1);
    if (end < text.length && unit >= 0xD800 && unit <= 0xDBFF)
      end -= 1;
    long.taken = end;
    return text.slice(start, end);
  }

  Object.defineProperty(window, /*TAKEPIECE*/, {
    value: takePiece,
    enumerable: false,
    configurable: false,
    writable: false,
  });

  const done = (resolve) => (result) => resolve(typeof result === "string" ? result : "");

  // The channel cannot carry values nested deeper than this; such a request would be refused on
  // the way without an answer, so it is refused here, with one.
  const MaxNesting = 1000;

  function nestedTooDeep(value) {
    const pending = [[value, 0]];
    while (pending.length) {
      const [item, depth] = pending.pop();
      if (item === null || typeof item !== "object")
        continue;
      if (depth >= MaxNesting)
        return true;
      for (const key of Object.keys(item))
        pending.push([item[key], depth + 1]);
    }
    return false;
  }

  async function send(host, method, args) {
    if (nestedTooDeep(args))
      return Promise.reject(new Error("The request's arguments are nested more than " + MaxNesting +
                                      " levels deep; the host cannot receive them."));
    const first = args[0];
    if (typeof first !== "string" || first.length <= PieceLength)
      return new Promise((resolve) => host.request(method, args, done(resolve)));
    // The next request goes only once the host is done with this text, so that it is never
    // handled before this one.
    return new Promise((resolve) => {
      long = { text: first, taken: 0, done: () => resolve("") };
      host.requestLong(method, [null, ...args.slice(1)], first.length);
    });
  }

  function request(method, ...args) {
    const call = tail
      .then(connected)
      .then((host) => send(host, String(method), args));
    tail = call.catch(() => undefined);
    return call;
  }

  // The host's direct file channel: {origin, secret} handed to this page alone, for the auth
  // token a request would carry in place of its method name; null when the host offers none or
  // the token is not valid. It never passes through the child.
  function fileChannel(token) {
    const given = typeof token === "string" ? token : "";
    return connected().then((host) => new Promise((resolve) => host.fileChannel(given, (text) => {
      resolve(typeof text === "string" && text ? JSON.parse(text) : null);
    })));
  }

  Object.defineProperty(window, "TessavinBundle", {
    value: Object.freeze({ request, fileChannel }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})(/*ORIGIN*/);
