#include "include/tack_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "include/tests/bytes.h"
#include "include/transaction.h"

namespace {

TackListEntry RequestEntry(ULONG sequence) {
    TackListEntry e;
    e.type = TACK_ENTRY_REQUEST;
    e.marks = TACK_MARK_IOP17 | TACK_MARK_IOP18;
    e.xrn = Xrn{CLIENT_ID_SCSI_PROV, CLIENT_ID_SCSI_REDIR, 0, sequence};
    return e;
}

TackListEntry FlushEntry() {
    TackListEntry e;
    e.type = TACK_ENTRY_TARGETED_FLUSH;
    e.marks = TACK_MARK_IOP18;
    e.xrn = Xrn{CLIENT_ID_SCSI_PROV, CLIENT_ID_SCSI_REDIR, FlushXrnMiddleField(FLUSH_TYPE_TARGETED, 0), 42};
    e.responseRouting = {RoutingWord{TACK_RESPONSE_UNKNOWN}, RoutingWord{TACK_RESPONSE_UNKNOWN}};
    e.responseChecksum = {0, 0};
    return e;
}

TEST(TackList, EntriesEncodeAtTheirOffsetsAndReadBack) {
    std::array<std::uint8_t, TackListWriter::kBufferSize> buffer{};
    TackListWriter writer(buffer);
    ASSERT_EQ(writer.Append(RequestEntry(7)), STATUS_SUCCESS);
    ASSERT_EQ(writer.Append(FlushEntry()), STATUS_SUCCESS);
    ASSERT_EQ(writer.Append(RequestEntry(8)), STATUS_SUCCESS);
    ASSERT_EQ(writer.size(), 16u + 32u + 16u);

    const auto body = writer.body();
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ(U32At(body, 4), 0x3000u);
    EXPECT_EQ(U32At(body, 8), 0x0D0Eu);
    EXPECT_EQ(U32At(body, 12), 7u);
    EXPECT_EQ(U32At(body, 16), 2u);
    EXPECT_EQ(U32At(body, 32), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(body, 36), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(body, 40), 0u);

    TackListReader reader(body);
    TackListEntry entry;
    ASSERT_EQ(reader.Next(&entry), STATUS_SUCCESS);
    EXPECT_EQ(entry, RequestEntry(7));
    ASSERT_EQ(reader.Next(&entry), STATUS_SUCCESS);
    EXPECT_EQ(entry, FlushEntry());
    ASSERT_EQ(reader.Next(&entry), STATUS_SUCCESS);
    EXPECT_EQ(entry, RequestEntry(8));
    EXPECT_EQ(reader.Next(&entry), STATUS_NO_MORE_ENTRIES);

    ULONG count = 0;
    EXPECT_EQ(ValidateTackList(body, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
}

TEST(TackList, MalformedBodiesAreRefused) {
    std::array<std::uint8_t, 64> buffer{};
    TackListWriter writer(buffer);
    ASSERT_EQ(writer.Append(RequestEntry(1)), STATUS_SUCCESS);
    ASSERT_EQ(writer.Append(FlushEntry()), STATUS_SUCCESS);
    const auto good = std::vector<std::uint8_t>(writer.body().begin(), writer.body().end());

    EXPECT_EQ(ValidateTackList({}, nullptr), STATUS_DATA_ERROR);                                  // no entry
    EXPECT_EQ(ValidateTackList(std::span(good).first(good.size() - 4), nullptr), STATUS_DATA_ERROR);  // cut short
    EXPECT_EQ(ValidateTackList(std::span(good).first(18), nullptr), STATUS_DATA_ERROR);  // a stray tail

    auto badType = good;
    badType[16] = 3;
    EXPECT_EQ(ValidateTackList(badType, nullptr), STATUS_DATA_ERROR);

    // The reader gives the good entries before the bad one and then stays failed.
    TackListReader reader(badType);
    TackListEntry entry;
    EXPECT_EQ(reader.Next(&entry), STATUS_SUCCESS);
    EXPECT_EQ(reader.Next(&entry), STATUS_DATA_ERROR);
    EXPECT_EQ(reader.Next(&entry), STATUS_DATA_ERROR);
}

TEST(TackListWriter, StopsWithThirtyTwoBytesOrLessLeft) {
    std::array<std::uint8_t, TackListWriter::kBufferSize> buffer{};
    TackListWriter writer(buffer);
    ULONG appended = 0;
    while (writer.Append(RequestEntry(appended + 1)) == STATUS_SUCCESS) ++appended;
    EXPECT_EQ(appended, 30u);
    EXPECT_TRUE(writer.Full());
    EXPECT_EQ(writer.Append(FlushEntry()), STATUS_BUFFER_TOO_SMALL);

    // A type-2 entry takes the room a type-1 entry would have fitted in.
    TackListWriter mixed(buffer);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(mixed.Append(RequestEntry(i + 1)), STATUS_SUCCESS);
    EXPECT_FALSE(mixed.Full());
    EXPECT_EQ(mixed.Append(FlushEntry()), STATUS_SUCCESS);
    EXPECT_TRUE(mixed.Full());

    TackListEntry other = RequestEntry(1);
    other.type = 3;
    TackListWriter fresh(buffer);
    EXPECT_EQ(fresh.Append(other), STATUS_INVALID_PARAMETER);
}

}  // namespace
