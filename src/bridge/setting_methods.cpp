/*
 * Registers the two setting rows on the method table. Each row is checked against the same shape,
 * required text "name" and "value" with arrays ignored, before its handler runs. The handler then
 * hands the values to the page window's own setting methods.
 */
#include "bridge/setting_methods.h"

#include "bridge/method_table.h"
#include "bridge/page_window.h"
#include "core/json_parameters.h"

namespace TessavinBundle {

void AddSettingMethods(MethodTable& table, PageWindow& window) {
    using T = Shape::Type;
    // Called once per row below, so each Add receives its own freshly built shape.
    const auto setting = [] {
        return Shape::ObjectIgnoringArrays(
            {Shape::Required("name", T::Text), Shape::Required("value", T::Text)});
    };
    table.Add(QStringLiteral("internal_settingRead"), setting(), [&window](const Json& p) -> Answer {
        const QString name = Parameters::Text(p, "name");
        Json answer = Json::object();
        answer["name"] = name.toStdString();
        // The answer echoes the requested name beside the window's result, turned into text.
        answer["value"] = window.PageSettingRead(name, Parameters::Text(p, "value")).toString().toStdString();
        return answer;
    });
    table.Add(QStringLiteral("internal_settingWrite"), setting(), [&window](const Json& p) -> Answer {
        window.PageSettingWrite(Parameters::Text(p, "name"), Parameters::Text(p, "value"));
        return {};
    });
}

} // namespace TessavinBundle
