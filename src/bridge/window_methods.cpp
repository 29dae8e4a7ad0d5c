/*
 * Registers the three window rows. Each handler reads its parameter through the shape checked
 * before it runs, passes it to the page window or to the verb table, and answers nothing.
 */
#include "bridge/window_methods.h"

#include "bridge/method_table.h"
#include "bridge/page_window.h"
#include "bridge/window_verbs.h"
#include "core/json_parameters.h"
#include "core/log.h"

namespace TessavinBundle {

void AddWindowMethods(MethodTable& table, PageWindow& window) {
    using T = Shape::Type;
    table.Add(QStringLiteral("internal_windowChanged"),
              Shape::ObjectIgnoringArrays({Shape::Required("value", T::Boolean)}),
              [&window](const Json& p) -> Answer {
                  window.PageSetModified(Parameters::Boolean(p, "value"));
                  return {};
              });
    table.Add(QStringLiteral("internal_quit"),
              Shape::ObjectIgnoringArrays({Shape::Required("value", T::Integer)}),
              [&window](const Json& p) -> Answer {
                  window.PageQuit(int(Parameters::Integer(p, "value")));
                  return {};
              });
    // Unlike the two rows above, this shape is Object rather than ObjectIgnoringArrays, so an
    // array parameter is not ignored here.
    table.Add(QStringLiteral("internal_windowMessage"), Shape::Object({Shape::Required("value", T::Text)}),
              [&window](const Json& p) -> Answer {
                  const QString verb = Parameters::Text(p, "value");
                  // ApplyWindowVerb returns false only for a verb it does not know; the page still
                  // gets the same empty answer.
                  if (!ApplyWindowVerb(window.PageWidget(), verb))
                      qCDebug(logBridge).noquote() << "Ignored the unknown window verb" << verb;
                  return {};
              });
}

} // namespace TessavinBundle
