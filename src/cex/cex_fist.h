// The transport's fault insertion: two bit arrays, armed and persistent, whose first 64 bits are
// the copy of the masks the IOPs set in the card's control area (polled by the quantum) and whose
// other 128 bits the IOPs' code-31 messages set; and the points in the send, receive, credit,
// tack, scoreboard and interrupt code that force their fault while their bit is armed.
#pragma once

#include "platform/nt/ntdef.h"

// 24 bytes each: bit k is bit k % 8 of byte k / 8 (bit k % 32 of word k / 32).
constexpr ULONG CEX_FIST_WORDS = 6;
constexpr ULONG CEX_FIST_ADAPTER_BITS = 64;  // bits 0-63: the card's masks
constexpr ULONG CEX_FIST_BITS = 32 * CEX_FIST_WORDS;

struct CexFistState {
    LONG Armed[CEX_FIST_WORDS];
    LONG Persistent[CEX_FIST_WORDS];
    ULONG QuantaSincePoll;  // quanta since the card's masks were last read
    ULONG Polls;
};

// The points, by bit. The bits below 64 are the card's; the others are armed by code 31 with
// condition 187501 + bit - 64.
enum CexFistPoint : ULONG {
    CEX_FIST_SEND_SPARE_WORD = 4,           // also 17: the first spare header word's low byte 0xFF
    CEX_FIST_SEND_SPARE_WORD_2 = 17,
    CEX_FIST_RCV_DMA_START = 20,            // the receive DMA start reports 0xC7D00011
    CEX_FIST_NULL_INTERRUPT = 23,           // the interrupt routine sees no active bit
    CEX_FIST_PRIORITY_READ = 24,            // the priority read reports 0xC7D00008
    CEX_FIST_SEND_STALL = 25,               // 120 ms before a send DMA starts
    CEX_FIST_DISPATCH_KIND = 26,            // a received packet's kind becomes 12
    CEX_FIST_RCV_HEADER = 28,               // also 132: a receive-queue entry's header counts as bad
    CEX_FIST_RESPONSE_CHECKSUM = 29,        // also 133: a response's recomputed checksum one too large
    CEX_FIST_SEND_HEADER_CHECKSUM = 30,     // also 134: the header checksum word one too large
    CEX_FIST_SEND_BODY_CHECKSUM = 31,       // also 135: the body checksum word one too large
    CEX_FIST_SEND_DMA_DONE = 33,            // the send status shows an adapter error
    CEX_FIST_RCV_DMA_DONE = 34,             // the port status shows an error
    CEX_FIST_QI_RECORD_24 = 40,             // the quantum record's u32 at offset 24 one too large
    CEX_FIST_QI_RECORD_72 = 41,             // the quantum record's u32 at offset 72 one too large
    CEX_FIST_TACK_KIND_3 = 69,              // a tack list leaves as kind 3
    CEX_FIST_TACK_KIND_12 = 70,             // a tack list leaves as kind 12
    CEX_FIST_CREDIT_TIER_3 = 73,            // tier 3 is refused
    CEX_FIST_QI_TWIN_COUNT = 80,            // the twin's count two more in alignment state 0
    CEX_FIST_QI_COUNTS = 81,                // reading the agreed metacontrol counts reports 0xC7D00011
    CEX_FIST_PLATFORM_CORRECTABLE = 82,     // the platform poll finds a correctable error (0x11)
    CEX_FIST_PLATFORM_UNCORRECTABLE = 83,   // the platform poll finds an uncorrectable error (0x62)
    CEX_FIST_RESYNC_REFUSED = 84,           // a resynchronisation request is refused (status word 2 bit 6)
    CEX_FIST_LOOKUP = 98,                   // a response's scoreboard entry is not found
    CEX_FIST_MATCH_OWED = 99,               // the port's response-owed bit is cleared first
    CEX_FIST_MATCH_SENT_OWED = 100,         // the port's sent-to and response-owed bits cleared first
    CEX_FIST_COMPLETE_CHECKSUM = 104,       // 0x11111111 added to the second recorded checksum
    CEX_FIST_RCV_ENTRY = 127,               // taking the next receive-queue entry reports 0xC7D00011
    CEX_FIST_RCV_CHAIN_LOST = 129,          // the finished receive chain is lost
    CEX_FIST_RCV_HEADER_2 = 132,
    CEX_FIST_RESPONSE_CHECKSUM_2 = 133,
    CEX_FIST_SEND_HEADER_CHECKSUM_2 = 134,
    CEX_FIST_SEND_BODY_CHECKSUM_2 = 135,
};

// The kind a forced wrong kind takes: one the receivers refuse.
constexpr ULONG CEX_FIST_FORCED_KIND = 12;

// Code 31's conditions: 187500 is bit 63, 187501-187627 are bits 64-190.
constexpr ULONG CEX_FIST_FIRST_CONDITION = 187500;
constexpr ULONG CEX_FIST_LAST_CONDITION = 187627;

// Whether fault insertion is on: the `Fist` parameter, which start-up also sets from the CEXFIST
// boot qualifier.
bool CexFistOn();
// A point's test: false unless fault insertion is on and the bit is armed; an armed bit that is
// not persistent is cleared (on the card too for a bit of the card's masks), and true means the
// caller forces its fault now.
bool CexFistFires(ULONG bit);
// The send DMA's point: 120 ms of stall when its bit fires.
void CexFistSendStall();
// Code 31: {condition, operation} as an IOP sent them; conditions outside 187500-187627 and
// operations other than 0 (disarm), 1 (arm once) and 2 (arm for good) are ignored.
void CexFaultInsertionControl(ULONG condition, ULONG operation);
// From the quantum: every FistPollInterval-th call reads the card's masks into the arrays' first
// 64 bits.
void CexFistQuantum();
// The read of the card's masks into the arrays' first 64 bits (lockstep polls it by elapsed time).
void CexFistPollMasks();
