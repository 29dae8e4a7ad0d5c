/*
 * Registers internal_mediaPermissionReset, a page method that takes an empty object, clears the
 * remembered device answers and always answers true.
 */
#include "bundle/media_methods.h"

#include "bridge/method_table.h"
#include "bundle/media_permissions.h"

namespace TessavinBundle {

void AddMediaMethods(MethodTable& table, MediaAnswers& answers) {
    table.Add(QStringLiteral("internal_mediaPermissionReset"), Shape::Object({}),
              [&answers](const Json&) -> Answer {
                  // Clears this object's list and, when a store is set, the stored answers as
                  // well.
                  answers.Forget();
                  return Json{{"result", true}};
              });
}

} // namespace TessavinBundle
