/*
 * Lets a page see the opposite colour scheme from the engine's when the host's choice differs.
 * Apply installs a script, in place of any earlier one of the same name, that runs in each new
 * document and frame. The script rewrites prefers-color-scheme media text in style sheets and
 * media attributes. It also wraps matchMedia so that queries about the scheme are answered
 * swapped. Apply then calls the script's hidden window function in the document already on show,
 * which flips the swap in place.
 */
#include "bundle/page_appearance.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace TessavinBundle {

namespace {
// The script's name in the page's collection; Apply looks it up by this name to remove older
// copies.
const QString ScriptName = QStringLiteral("tessavinbundle-appearance");

// Runs at document creation in the page's own world (matchMedia is the page's), once per
// document; the host's later changes go through the hidden window member it defines.
constexpr auto Script = R"JS((() => {
  const key = "__tessavinbundleAppearance";
  if (Object.prototype.hasOwnProperty.call(window, key)) {
    window[key](%1);
    return;
  }
  let swapped = %1;
  const mentions = (text) => /prefers-color-scheme/i.test(text || "");
  const swap = (text) => text.replace(/(prefers-color-scheme\s*:\s*)(dark|light)/gi,
    (match, head, value) => head + (value.toLowerCase() === "dark" ? "light" : "dark"));

  // Style sheets and elements: each item's media text is swapped or not as a whole, so that
  // swapping twice gives back the page's own text.
  const itemSwapped = new WeakMap();
  const fix = (item, read, write) => {
    if ((itemSwapped.get(item) || false) === swapped)
      return;
    const text = read();
    if (!mentions(text))
      return;
    write(swap(text));
    itemSwapped.set(item, swapped);
  };
  const walkRules = (rules) => {
    for (const rule of rules) {
      if (rule.media && (rule instanceof CSSMediaRule || rule instanceof CSSImportRule))
        fix(rule, () => rule.media.mediaText, (text) => { rule.media.mediaText = text; });
      if (rule instanceof CSSImportRule && rule.styleSheet)
        walkSheet(rule.styleSheet);
      if (rule.cssRules)
        walkRules(rule.cssRules);
    }
  };
  const walkSheet = (sheet) => {
    let rules;
    try {
      rules = sheet.cssRules;
    } catch (error) {
      return; // another origin's sheet: not readable, not changed
    }
    walkRules(rules);
  };
  const walkDocument = () => {
    for (const sheet of document.styleSheets)
      walkSheet(sheet);
    for (const sheet of document.adoptedStyleSheets || [])
      walkSheet(sheet);
    for (const element of document.querySelectorAll("link[media], style[media], source[media]"))
      fix(element, () => element.getAttribute("media"), (text) => element.setAttribute("media", text));
  };
  // Sheets that arrive later (parsed, added, loaded) get the same treatment before they draw.
  const styleElement = (node) => node.nodeType === 1 && /^(style|link|source)$/i.test(node.nodeName);
  new MutationObserver((records) => {
    if (!swapped)
      return;
    if (records.some((r) => r.type === "attributes" || [...r.addedNodes].some((n) => styleElement(n) ||
        (n.querySelector && n.querySelector("style, link, source")))))
      walkDocument();
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["media"] });
  document.addEventListener("load", (event) => {
    if (swapped && event.target && event.target.nodeName === "LINK")
      walkDocument();
  }, true);

  // matchMedia: a query that names the scheme is asked of the engine swapped, and its list
  // raises "change" when the answer changes with the appearance.
  const nativeMatchMedia = window.matchMedia.bind(window);
  const lists = new Set();
  class SchemeList extends EventTarget {
    constructor(query) {
      super();
      this._query = query;
      this._handler = null;
      const self = new WeakRef(this);
      this._relay = () => { const list = self.deref(); if (list) list._report(); };
      this._bind();
      this._last = this._list.matches;
    }
    _bind() {
      if (this._list)
        this._list.removeEventListener("change", this._relay);
      this._list = nativeMatchMedia(swapped ? swap(this._query) : this._query);
      this._list.addEventListener("change", this._relay);
    }
    _report() {
      const matches = this._list.matches;
      if (matches === this._last)
        return;
      this._last = matches;
      this.dispatchEvent(new MediaQueryListEvent("change", { matches, media: this.media }));
    }
    _flip() {
      this._bind();
      this._report();
    }
    get matches() { return this._list.matches; }
    get media() { return swapped ? swap(this._list.media) : this._list.media; }
    get onchange() { return this._handler; }
    set onchange(handler) {
      if (this._handler)
        this.removeEventListener("change", this._handler);
      this._handler = typeof handler === "function" ? handler : null;
      if (this._handler)
        this.addEventListener("change", this._handler);
    }
    addListener(listener) { if (listener) this.addEventListener("change", listener); }
    removeListener(listener) { if (listener) this.removeEventListener("change", listener); }
  }
  // It is a MediaQueryList to the page (instanceof, its methods); its own members answer.
  Object.setPrototypeOf(SchemeList.prototype, MediaQueryList.prototype);
  window.matchMedia = function matchMedia(query) {
    const text = String(query);
    if (!mentions(text))
      return nativeMatchMedia(text);
    const list = new SchemeList(text);
    lists.add(new WeakRef(list));
    return list;
  };

  Object.defineProperty(window, key, {
    value: (value) => {
      value = value === true;
      if (value === swapped)
        return;
      swapped = value;
      walkDocument();
      for (const ref of [...lists]) {
        const list = ref.deref();
        if (list)
          list._flip();
        else
          lists.delete(ref);
      }
    },
  });
  if (swapped)
    walkDocument();
})();
)JS";
} // namespace

// Each call sets what future documents start with and flips the document on show, so it can be
// repeated whenever either scheme changes.
void PageAppearance::Apply(QWebEnginePage& page, bool engineDark, bool dark) {
    // True only when the two differ: engine dark with the host wanting light, or the reverse. When
    // both agree, the script goes in with false and rewrites nothing.
    const bool swapped = engineDark != dark;
    // QString::arg fills every %1 in Script. The same literal serves as the argument to an
    // existing hook, when the script runs in a document that already has one, and as the first
    // swap state.
    const QString source =
        QString::fromUtf8(Script).arg(swapped ? QLatin1String("true") : QLatin1String("false"));
    QWebEngineScriptCollection& scripts = page.scripts();
    // Without this, each Apply would leave an older copy, with its own baked-in value, in the
    // collection.
    for (const QWebEngineScript& old : scripts.find(ScriptName))
        scripts.remove(old);
    // Every document gets the script, also while the engine's scheme is the right one: a later
    // change reaches the documents already open only through it.
    QWebEngineScript script;
    script.setName(ScriptName);
    // Runs before the page's own scripts, so matchMedia is already wrapped when the page first
    // calls it.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The page's own JavaScript world; replacing window.matchMedia in an isolated world would not
    // reach the page's scripts.
    script.setWorldId(QWebEngineScript::MainWorld);
    // Each frame gets its own run of the script, with its own hook, style walk and matchMedia
    // wrapper.
    script.setRunsOnSubFrames(true);
    // Example: with true, "@media (prefers-color-scheme: dark)" becomes "...: light", so a light
    // engine applies the dark rules. Each sheet item records its own swap state, so flipping back
    // restores the page's own text. A wrapped query returns a list rebound to the native query on
    // each flip, and it raises "change" only when matches actually changed.
    script.setSourceCode(source);
    scripts.insert(script);
    // The document on show has the script when it was made after the first Apply (the window
    // applies it before its first page loads).
    page.runJavaScript(
        QStringLiteral("window.__tessavinbundleAppearance && window.__tessavinbundleAppearance(%1)")
            .arg(swapped ? QLatin1String("true") : QLatin1String("false")),
        QWebEngineScript::MainWorld);
}

} // namespace TessavinBundle
