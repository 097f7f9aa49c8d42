/*
 * Compares the PGME message factories and their registration arrays with a table of expected rows,
 * and checks posting and suppression. Each row carries a factory, so one loop can build a message
 * and compare its number, kind, id, format and filled text. Factories return an owning raw
 * pointer: tests hold it in a unique_ptr, or pass it to pgme_post, which takes it over.
 * Suppression acts through the default MSG_INDEX and is set before the affected message is built.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pgme_messages.h"
#include "support/message_recorder.h"

namespace {

struct EXPECTED_MESSAGE {
    unsigned number;
    const char* id;  // null: registered without a text
    char kind;       // E, I, W, O
    const char* format;
    // The text expected once the factory's sample arguments have been put into the format.
    const char* filled;
    std::function<MSG_BASE*()> make;
};

// Built on the first call and then kept, so the returned reference stays valid for the rest of the
// run.
const std::vector<EXPECTED_MESSAGE>& catalogue() {
    static const std::vector<EXPECTED_MESSAGE> rows = {
#include "catalogue_expected.inc"
    };
    return rows;
}

MSG_KIND kind_of(char letter) {
    switch (letter) {
        case 'E':
            return MSG_KIND::ERROR;
        case 'I':
            return MSG_KIND::INFO;
        case 'W':
            return MSG_KIND::WARNING;
        // 'O' lands here, and so would a mistyped letter, which then shows up as a kind mismatch.
        default:
            return MSG_KIND::PROMPT;
    }
}

class PgmeMessagesTest : public ::testing::Test {
  protected:
    tamsel::testing::MESSAGE_RECORDER m_messages;
};

TEST_F(PgmeMessagesTest, EveryFactoryBuildsItsCataloguedMessage) {
    for (const EXPECTED_MESSAGE& row : catalogue()) {
        // Such a row has no text to compare, but its number and kind still count in the
        // registration test.
        if (row.id == nullptr) {
            continue;
        }
        SCOPED_TRACE(row.id);
        std::unique_ptr<MSG_BASE> msg(row.make());
        ASSERT_NE(msg, nullptr);
        EXPECT_FALSE(msg->is_null());
        EXPECT_EQ(msg->number(), row.number);
        EXPECT_EQ(msg->kind(), kind_of(row.kind));
        EXPECT_EQ(msg->id(), row.id);
        EXPECT_EQ(msg->format(), row.format);
        EXPECT_EQ(msg->text(), row.filled);
    }
}

TEST_F(PgmeMessagesTest, PostedMessageReachesTheSinkAndIsDeleted) {
    pgme_post(make_EPGME_CHAIN_LENGTH_MISMATCH(3, 2));
    // A null pointer is accepted and posts nothing, so the recorder still holds one message below.
    pgme_post(nullptr);
    ASSERT_EQ(m_messages.posted().size(), 1u);
    EXPECT_EQ(m_messages.posted()[0].number, 209031u);
    EXPECT_EQ(m_messages.posted()[0].id, "EPGME_CHAIN_LENGTH_MISMATCH");
    EXPECT_EQ(m_messages.posted()[0].text,
              "Device chain in Chain Description File does not match physical device chain -- "
              "expected 3 device(s) but found 2 device(s).");
}

TEST_F(PgmeMessagesTest, IntegerArgumentsKeepTheirFullUnsignedRange) {
    // This is the largest 32-bit unsigned value; formatted as a signed int it would come out as
    // -1.
    std::unique_ptr<MSG_BASE> msg(make_EPGME_UNEXPECTED_ERROR(4294967295u));
    EXPECT_EQ(msg->text(), "Unexpected error in JTAG server -- error code 4294967295");
}

TEST_F(PgmeMessagesTest, RegistrationListsEveryIdButThePromptInCatalogueOrder) {
    std::vector<unsigned> numbers;
    std::vector<int> kinds;
    for (const EXPECTED_MESSAGE& row : catalogue()) {
        if (row.kind == 'O') {
            int kind = -1;
            EXPECT_FALSE(msg_is_registered(row.number, &kind)) << row.number;
            continue;
        }
        numbers.push_back(row.number);
        kinds.push_back(row.kind == 'E' ? 0 : row.kind == 'I' ? 1 : 2);
    }
    ASSERT_EQ(numbers.size(), 94u);
    ASSERT_EQ(pgme_msg_count, 94u);
    // Whole vectors are compared, so a registered number in the wrong place fails as well as an
    // absent one. A new message needs its row at the same position in the table, and the two
    // counts above raised.
    EXPECT_EQ(std::vector<unsigned>(pgme_msg_numbers, pgme_msg_numbers + pgme_msg_count), numbers);
    EXPECT_EQ(std::vector<int>(pgme_msg_kinds, pgme_msg_kinds + pgme_msg_count), kinds);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Reset for every number, so that a lookup which leaves kind unwritten cannot pass on the
        // previous result.
        int kind = -1;
        EXPECT_TRUE(msg_is_registered(numbers[i], &kind)) << numbers[i];
        EXPECT_EQ(kind, kinds[i]) << numbers[i];
    }
}

TEST_F(PgmeMessagesTest, UnregisteredPromptIsStillBuiltAndPosted) {
    pgme_post(make_OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
    ASSERT_EQ(m_messages.posted().size(), 1u);
    EXPECT_EQ(m_messages.posted()[0].number, 209076u);
    EXPECT_EQ(m_messages.posted()[0].id, "OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN");
}

// Suppression turns information and warnings into null messages that still post quietly;
// errors and the prompt ignore the index.
TEST_F(PgmeMessagesTest, SuppressedInformationAndWarningsAreNullOthersAreNot) {
    for (const EXPECTED_MESSAGE& row : catalogue()) {
        if (row.id == nullptr) {
            continue;
        }
        SCOPED_TRACE(row.id);
        MSG_INDEX::get_default_index().suppress(row.number);
        std::unique_ptr<MSG_BASE> msg(row.make());
        ASSERT_NE(msg, nullptr);
        // A null message still reports its kind; only is_null and the posting differ.
        EXPECT_EQ(msg->kind(), kind_of(row.kind));
        const bool may_be_suppressed = row.kind == 'I' || row.kind == 'W';
        EXPECT_EQ(msg->is_null(), may_be_suppressed);
        m_messages.clear();
        // release() gives up ownership because pgme_post deletes the message; get() would lead to
        // a double delete.
        pgme_post(msg.release());
        EXPECT_EQ(m_messages.posted().size(), may_be_suppressed ? 0u : 1u);
        // Lifted again so that the next row runs without this number suppressed.
        MSG_INDEX::get_default_index().unsuppress(row.number);
    }
}

TEST_F(PgmeMessagesTest, SuppressionOfOneNumberLeavesTheOthersAlone) {
    MSG_INDEX::get_default_index().suppress(209011);
    std::unique_ptr<MSG_BASE> suppressed(make_IPGME_OPERATION_SUCCEEDED());
    std::unique_ptr<MSG_BASE> shown(make_IPGME_OPERATION_CANCELLED());
    EXPECT_TRUE(suppressed->is_null());
    EXPECT_FALSE(shown->is_null());
    EXPECT_EQ(shown->text(), "Operation canceled");
}

}  // namespace
