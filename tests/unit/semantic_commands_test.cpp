// The command semantic_request and the router's operation: the request account first, then the
// operation reaches semantic_dispatch unchanged.
#include "app/semantic_commands.hpp"

#include <gtest/gtest.h>

#include "profile/account_id.hpp"
#include "support/command_harness.hpp"

namespace quill::semantic_commands {
namespace {

using app::Answer;

// Expected status when there is nothing to search. expect_value compares it as a whole, so a
// missing, renamed or additional member in the answer fails the test too.
const Json switched_off = {{"enabled", false}, {"indexed", 0}, {"pending", 0}};
const std::string connect_or_unlock = "Bitte verbinde oder entsperre dein Mailkonto.";
const std::string not_set_up = "Bitte Ridgenote für die optionale semantische Suche einrichten.";

class SemanticCommands : public ::testing::Test {
  protected:
    // The account goes in twice, as the current account and under its derived id in the map, so a
    // request without an accountId and one naming that id both find it. The profile has to be
    // written before h_.unlock(), which the test then relies on to open it.
    void unlock_anna() {
        records::Data d;
        d.account = test::plain_account("anna@beispiel.de");
        d.accounts.emplace(app_store::account_id_for_email("anna@beispiel.de"), *d.account);
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    Answer command(Json arguments) { return h_.call("semantic_request", arguments); }
    // The kind is checked first and prints the text, so an unexpected rejection shows its sentence
    // in the failure message.
    static void expect_value(const Answer& a, const Json& value) {
        EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
        EXPECT_EQ(a.value, value);
    }
    static void expect_rejected(const Answer& a, std::string_view sentence) {
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
        EXPECT_EQ(a.text, sentence);
    }

    test::CommandHarness h_;
};

TEST_F(SemanticCommands, TheAccountIsCheckedFirstThenTheOperationRunsUnchanged) {
    unlock_anna();
    const std::string anna = app_store::account_id_for_email("anna@beispiel.de");
    const Json status = {{"operation", "status"}, {"payload", Json::object()}};
    // Without the knowledge service semantic search counts as switched off.
    expect_value(command(status), switched_off);
    // A null accountId and a null payload count the same as the absent account and the empty
    // object above: status needs neither.
    expect_value(command({{"accountId", nullptr}, {"operation", "status"}, {"payload", nullptr}}),
                 switched_off);
    expect_value(command({{"accountId", anna}, {"operation", "status"}, {"payload", nullptr}}),
                 switched_off);
    // Status itself succeeds in the calls above, so this refusal can only come from the account
    // check that runs before it.
    expect_rejected(
        command(
            {{"accountId", "mailbox-unbekannt"}, {"operation", "status"}, {"payload", nullptr}}),
        connect_or_unlock);
    // A number is the wrong type for an account id and gives an argument error, whereas an unknown
    // id of the right type is a rejection.
    const Answer number =
        command({{"accountId", 5}, {"operation", "status"}, {"payload", nullptr}});
    EXPECT_EQ(number.kind, Answer::Kind::argument_error) << number.text;

    // Operation names are matched by case: "Search" is unknown, while "search" below gets as far
    // as the set-up check.
    expect_rejected(command({{"operation", "Search"}, {"payload", {{"query", "x"}}}}),
                    "Unbekannte Suchaktion.");
    expect_rejected(command({{"operation", "search"}, {"payload", {{"query", "x"}}}}), not_set_up);
    // The service is not set up here either, yet the missing query is what gets reported: the
    // payload is checked before the set-up.
    expect_rejected(command({{"operation", "search"}, {"payload", nullptr}}),
                    "Ungültiges Feld: query");
}

TEST_F(SemanticCommands, TheRoutersOperationReadsItsMembers) {
    unlock_anna();
    expect_value(h_.app("semantic_request", {{"operation", "status"}}), switched_off);
    expect_rejected(h_.app("semantic_request", Json::object()), "Ungültiges Feld: operation");
    // A member of the wrong type gets the same sentence as a missing one.
    expect_rejected(h_.app("semantic_request", {{"operation", 1}}), "Ungültiges Feld: operation");
    expect_rejected(h_.app("semantic_request", {{"operation", "models"}}), not_set_up);
    expect_rejected(
        h_.app("semantic_request", {{"accountId", "mailbox-unbekannt"}, {"operation", "status"}}),
        connect_or_unlock);
}

// There is no unlock_anna() here, so no account is available. The answers are still those of a
// switched-off feature, not connect_or_unlock.
TEST_F(SemanticCommands, ALockedStoreCountsAsSwitchedOff) {
    expect_value(command({{"operation", "status"}, {"payload", nullptr}}), switched_off);
    // One payload carries query, folder and ids together, so the refusal cannot be put down to a
    // field that one of the three operations lacks.
    for (std::string_view operation : {"search", "models", "enqueue"})
        expect_rejected(
            command({{"operation", operation},
                     {"payload", {{"query", "x"}, {"folder", "INBOX"}, {"ids", {"1:1"}}}}}),
            "KI-Funktionen sind ausgeschaltet.");
}

}  // namespace
}  // namespace quill::semantic_commands
