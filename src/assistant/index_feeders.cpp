// The one place where the index worker's pass reaches the knowledge service's background feeders.
#include "assistant/index_worker.hpp"
#include "knowledge/customer_mail.hpp"
#include "knowledge/incoming.hpp"

namespace quill::index_worker {

// Gathers the four seams into one value that each lambda captures by copy, so the returned feeders
// refer neither to the parameter nor to this local.
Feeders knowledge_feeders(const SemanticSeams& seams) {
    customer_mail::FeederSeams feeder;
    feeder.kb = seams.kb;
    feeder.mail = seams.mail;
    feeder.outlook = seams.outlook;
    feeder.steady_now = seams.steady_now;
    Feeders feeders;
    // The state is not captured: it arrives with each call, and the feeder's result is passed back
    // unchanged.
    feeders.register_mailbox = [feeder](const AppState& state) {
        return customer_mail::register_mailbox(state, feeder);
    };
    feeders.customer_mail_export = [feeder](const AppState& state) {
        return customer_mail::customer_mail_export(state, feeder);
    };
    feeders.process_incoming = [feeder](const AppState& state) {
        return incoming::process_incoming(state, feeder);
    };
    return feeders;
}

}  // namespace quill::index_worker
