#include "desktop/secret_methods.h"

#include <memory>

#include "bridge/method_table.h"
#include "core/json_parameters.h"
#include "desktop/desktop_services.h"
#include "desktop/secret_keeper.h"

namespace TessavinBundle {

namespace {

using T = Shape::Type;

// Far beyond any key a program names a secret with; a bound on what reaches the keyring's
// attributes.
constexpr qsizetype LongestName = 1024;

// Held by the rows alone: an answer that comes after the table is gone (its window closed)
// finds it expired and is not sent.
struct TableAlive {};

} // namespace

void AddSecretMethods(MethodTable& table, SecretKeeper& keeper, const DesktopServices& desktop) {
    const auto alive = std::make_shared<TableAlive>();
    // The secret's key under this application, or the reason there is none.
    const auto keyOf = [&desktop](const QString& name, QString& problem) {
        Platform::SecretKey key;
        const auto& application = desktop.LoginItem();
        if (!application || application->Id.isEmpty())
            problem = QStringLiteral("This window has no application identifier to keep secrets under.");
        else if (name.isEmpty())
            problem = QStringLiteral("A secret needs a name.");
        else if (name.size() > LongestName)
            problem = QStringLiteral("A secret's name is at most %1 characters long.").arg(LongestName);
        else if (name.contains(QChar(0)))
            problem = QStringLiteral("A secret's name cannot hold the character U+0000.");
        if (!problem.isEmpty())
            return key;
        key.Application = application->Id;
        key.ApplicationName = application->Name.isEmpty() ? application->Id : application->Name;
        key.Name = name;
        return key;
    };
    const auto answering = [alive](const MethodTable::Reply& reply) {
        return [reply, table = std::weak_ptr<TableAlive>(alive)](const Json& answer) {
            if (table.lock())
                reply(answer);
        };
    };
    // A row that takes a name: its key checked here, the keyring's work run by keeper.
    const auto addNamed = [&](const char* method, std::vector<Shape::Field> fields, auto run) {
        table.AddReplying(
            QString::fromLatin1(method), Shape::Object(std::move(fields)),
            [alive, &keeper, keyOf, answering, run](const Json& p, const MethodTable::Reply& reply) {
                const QString name = Parameters::Text(p, "name");
                QString problem;
                const Platform::SecretKey key = keyOf(name, problem);
                if (!problem.isEmpty()) {
                    Json answer = SecretKeeper::Failure(problem);
                    answer["name"] = name.toStdString();
                    return keeper.AnswerInTurn(answer, answering(reply));
                }
                run(p, key, answering(reply));
            });
    };
    addNamed("internal_secretStore", {Shape::Required("name", T::Text), Shape::Required("value", T::Text)},
             [&keeper](const Json& p, const Platform::SecretKey& key, SecretKeeper::Done done) {
                 keeper.Store(key, Parameters::Text(p, "value"), std::move(done));
             });
    addNamed("internal_secretRead", {Shape::Required("name", T::Text)},
             [&keeper](const Json&, const Platform::SecretKey& key, SecretKeeper::Done done) {
                 keeper.Read(key, std::move(done));
             });
    addNamed("internal_secretDelete", {Shape::Required("name", T::Text)},
             [&keeper](const Json&, const Platform::SecretKey& key, SecretKeeper::Done done) {
                 keeper.Delete(key, std::move(done));
             });
    table.AddReplying(QStringLiteral("internal_secretStatus"), Shape::Object({}),
                      [alive, &keeper, answering](const Json&, const MethodTable::Reply& reply) {
                          keeper.Status(answering(reply));
                      });
}

} // namespace TessavinBundle
