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

  function request(method, ...args) {
    const call = tail
      .then(connected)
      .then((host) => new Promise((resolve) => {
        host.request(String(method), args, (result) => resolve(typeof result === "string" ? result : ""));
      }));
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
