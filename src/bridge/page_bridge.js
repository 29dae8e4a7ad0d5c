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

  // Argument 0 longer than this goes to the host in pieces before the request itself, so that
  // no single channel message has to carry a whole file.
  const PieceLength = /*PIECELENGTH*/;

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

  // At most this many pieces are on their way to the host at once: pieces sent without waiting
  // pile up in the host while it takes them one by one, and for a whole file that pile was the
  // host's largest use of memory.
  const PiecesInFlight = 8;

  async function send(host, method, args) {
    if (nestedTooDeep(args))
      return Promise.reject(new Error("The request's arguments are nested more than " + MaxNesting +
                                      " levels deep; the host cannot receive them."));
    const first = args[0];
    if (typeof first !== "string" || first.length <= PieceLength)
      return new Promise((resolve) => host.request(method, args, done(resolve)));
    const inFlight = [];
    for (let start = 0; start < first.length;) {
      let end = Math.min(start + PieceLength, first.length);
      // A piece never ends between the two halves of a surrogate pair.
      const unit = first.charCodeAt(end - 1);
      if (end < first.length && unit >= 0xD800 && unit <= 0xDBFF)
        end -= 1;
      // The channel keeps the order of calls: the pieces need not be waited for one by one.
      const piece = first.slice(start, end);
      inFlight.push(new Promise((resolve) => host.appendPiece(piece, first.length, resolve)));
      if (inFlight.length >= PiecesInFlight)
        await inFlight.shift();
      start = end;
    }
    return new Promise((resolve) => host.requestAssembled(method, [null, ...args.slice(1)], done(resolve)));
  }

  function request(method, ...args) {
    const call = tail
      .then(connected)
      .then((host) => send(host, String(method), args));
    tail = call.catch(() => undefined);
    return call;
  }

  Object.defineProperty(window, "TessavinBundle", {
    value: Object.freeze({ request }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})(/*ORIGIN*/);
