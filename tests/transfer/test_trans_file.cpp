/*
 * Checks one file transfer job, CTransFile, against a recording host and real files in a temporary
 * directory. Holder builds a job that has the whole file, Receiver one that has the packs marked
 * in a progress file; the tests then cover answering pack requests, queueing them, storing packs
 * and choosing what to ask for next. Many steps are called straight from the test body instead of
 * being left to the job's thread, but StartTrans is still needed where a stopped job would drop
 * the call. Pack numbers start at 1, while PrefixEnd and SweepPosition are positions from 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "client/transfer/TransFile.h"
#include "client/transfer/TransferNames.h"
#include "tests/transfer/TransferTestKit.h"

namespace {

class TransFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        folder = dir.path().toStdString() + "/";
        host.folder = folder;
    }

    // A job holding a file of `size` pattern bytes, running without report.
    std::unique_ptr<CTransFile> Holder(uint32_t size, std::vector<uint8_t>* bytes = nullptr) {
        const std::string path = folder + "film.avi";
        auto data = PatternBytes(size);
        WriteFile(path, data);
        if (bytes) *bytes = data;
        auto job = std::make_unique<CTransFile>(host, 1);
        job->SetFileName("film.avi");
        job->SetWholeFile(true);
        job->SetFileSize(size);
        EXPECT_TRUE(job->SetSaveFile(path));
        job->MarkWhole();
        return job;
    }

    // A receiving job of `packs` packs whose progress file marks `present` (pack numbers).
    std::unique_ptr<CTransFile> Receiver(uint32_t packs, const std::set<uint32_t>& present,
                                         bool countLoaded = true) {
        const std::string path = folder + "down.avi";
        // One byte per pack, with pack n at index n - 1; 1 means present.
        std::vector<uint8_t> marks(packs, 0);
        for (uint32_t n : present) marks[n - 1] = 1;
        WriteFile(ProgressFilePath(path), marks);
        auto job = std::make_unique<CTransFile>(host, 1);
        job->SetFileName("down.avi");
        job->SetReceiving(true);
        // The size has to be known before SetSaveFile, which fits the data file to it and takes up
        // the progress file written above. The length is a whole number of packs, so the last one
        // is full as well.
        job->SetFileSize(packs * kPackSize);
        EXPECT_TRUE(job->SetSaveFile(path));
        // Without this call the marks are loaded but not counted, and the job does not know yet
        // that it may be complete.
        if (countLoaded) job->CountLoadedPacks();
        return job;
    }

    QTemporaryDir dir;
    std::string folder;
    FakeJobHost host;
};

std::set<uint32_t> PackSet(uint32_t first, uint32_t last) {
    auto r = Range(first, last);
    return {r.begin(), r.end()};
}

// ---------------------------------------------------------------- answering requests

TEST_F(TransFileTest, AnswersOnlyTheValidSlotsWithTheirBytes) {
    std::vector<uint8_t> bytes;
    auto job = Holder(2500, &bytes);  // 3 packs, the last 452 bytes long
    ASSERT_EQ(job->PackCountOf(), 3u);
    host.AddOnline(9);
    job->StartTrans(false);
    // Of the five slots, the two zeros are empty and 4 is beyond the file's 3 packs, which leaves
    // 3 and then 1, answered in slot order.
    job->SendAbsentPack(Request(9, {0, 4, 3, 0, 1}));
    job->StopTrans(false);

    ASSERT_EQ(host.sent.size(), 2u);
    // The packet keeps its full size for a short last pack; the length field says how much of it
    // is data.
    for (const auto& packet : host.sent) EXPECT_EQ(packet.size(), kPackDataPacketSize);
    const auto headers = host.DataHeaders();
    EXPECT_EQ(headers[0].packNumber, 3u);
    EXPECT_EQ(headers[0].length, 452u);
    EXPECT_EQ(headers[0].fileId, 1u);
    EXPECT_EQ(headers[0].sender, host.self);
    EXPECT_EQ(headers[0].addressee, 9u);
    // Pack 3 starts at (3 - 1) * 1024 = 2048 in the file, and the data starts 20 bytes into the
    // packet, after the header.
    EXPECT_TRUE(std::equal(bytes.begin() + 2048, bytes.end(), host.sent[0].begin() + 20));
    EXPECT_EQ(headers[1].packNumber, 1u);
    EXPECT_EQ(headers[1].length, 1024u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1024, host.sent[1].begin() + 20));
    EXPECT_EQ(job->Counters().packsSent.load(), 2u);
}

TEST_F(TransFileTest, AReceivingJobAnswersWithThePacksItHas) {
    auto job = Receiver(40, PackSet(1, 10));
    host.AddOnline(9);
    job->StartTrans(false);
    job->SendAbsentPack(Request(9, Range(5, 15)));
    job->StopTrans(false);
    std::vector<uint32_t> numbers;
    for (const auto& h : host.DataHeaders()) numbers.push_back(h.packNumber);
    EXPECT_EQ(numbers, Range(5, 10));
}

TEST_F(TransFileTest, DropsRequestsOfStrangersAndOfStoppedJobs) {
    auto job = Holder(5000);
    job->StartTrans(false);
    job->SendAbsentPack(Request(9, {1, 2}));  // 9 is not online
    // Client 9 goes online now, so being stopped is the one reason left for dropping the second
    // request.
    host.AddOnline(9);
    job->StopTrans(false);
    job->SendAbsentPack(Request(9, {1, 2}));  // not running
    EXPECT_TRUE(host.sent.empty());
}

// ---------------------------------------------------------------- queues and rotation

TEST_F(TransFileTest, TheEleventhPendingRequestIsDroppedUntilOneIsTaken) {
    auto job = Holder(200 * kPackSize);
    // The job is not started, so nothing takes requests out meanwhile. The numbers 9 to 11 take
    // turns as requesters, which shows that the limit of 10 counts the job's requests together and
    // not per requester; the distinct first packs keep them from being dropped as duplicates.
    for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(job->AddAbsent(Request(9 + i % 3, {1 + i})));
    EXPECT_EQ(job->PendingCount(), 10);
    EXPECT_FALSE(job->AddAbsent(Request(20, {50})));
    ASSERT_TRUE(job->TakeNextRequest());
    EXPECT_EQ(job->PendingCount(), 9);
    EXPECT_TRUE(job->AddAbsent(Request(20, {50})));
    EXPECT_FALSE(job->AddAbsent(Request(21, {51})));
}

// A duplicate is judged by the requester and the first pack alone: {5, 7} is dropped after {5, 6}
// although 7 is new. {100, 101} is dropped in the same way against the ordered {100}.
TEST_F(TransFileTest, DuplicatesAreDroppedAndOrderedRequestsGoLowestFirst) {
    auto job = Holder(500 * kPackSize);
    EXPECT_TRUE(job->AddAbsent(Request(9, {5, 6})));
    EXPECT_FALSE(job->AddAbsent(Request(9, {5, 7})));  // same first pack
    EXPECT_TRUE(job->AddAbsent(Request(9, {3})));
    EXPECT_TRUE(job->AddAbsent(Request(9, {300}, true)));
    EXPECT_TRUE(job->AddAbsent(Request(9, {100}, true)));
    EXPECT_FALSE(job->AddAbsent(Request(9, {100, 101}, true)));
    EXPECT_TRUE(job->AddAbsent(Request(9, {200}, true)));
    // Another requester's same first pack is no duplicate.
    EXPECT_TRUE(job->AddAbsent(Request(10, {5})));

    // The FIFO queue in arrival order, then the ordered queue lowest first pack first.
    std::vector<uint32_t> firstsOf9;
    // The request of client 10 comes out somewhere between those of 9, since requesters take
    // turns; it is left out here so that the order within one requester can be compared.
    while (job->PendingCount() > 0)
        if (auto r = job->TakeNextRequest(); r && r->requester == 9)
            firstsOf9.push_back(r->FirstPack());
    EXPECT_EQ(firstsOf9, (std::vector<uint32_t>{5, 3, 100, 200, 300}));
}

TEST_F(TransFileTest, RequestersTakeTurns) {
    auto job = Holder(500 * kPackSize);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(job->AddAbsent(Request(9, {1 + i})));
        ASSERT_TRUE(job->AddAbsent(Request(10, {100 + i})));
    }
    std::vector<uint32_t> order;
    for (int i = 0; i < 6; ++i) order.push_back(job->TakeNextRequest()->requester);
    EXPECT_EQ(order, (std::vector<uint32_t>{9, 10, 9, 10, 9, 10}));
}

TEST_F(TransFileTest, TheThreadAnswersQueuedRequests) {
    auto job = Holder(10 * kPackSize);
    host.AddOnline(9);
    job->StartTrans(false);
    job->AddAbsent(Request(9, {1, 2, 3}));
    // Polls for up to about 5 seconds, 500 times 10 ms, so a quick answer ends the wait early and
    // a slow machine still passes.
    for (int i = 0; i < 500 && host.DataHeaders().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    job->StopTrans(false);
    EXPECT_EQ(host.DataHeaders().size(), 3u);
    // One request is counted, although it was answered with three packets.
    EXPECT_EQ(job->Counters().requestsAnswered.load(), 1u);
}

// ---------------------------------------------------------------- start and stop

TEST_F(TransFileTest, StartAndStopReportOnlyWhenAsked) {
    auto job = Holder(3000);
    job->StartTrans(true);
    job->StartTrans(true);  // running already: nothing
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].fileId, 1u);
    EXPECT_EQ(host.started[0].fileName, "film.avi");
    EXPECT_EQ(host.started[0].fileSize, 3000u);
    EXPECT_EQ(host.started[0].clientNumber, host.self);
    job->StopTrans(true);
    ASSERT_EQ(host.stopped.size(), 1u);
    EXPECT_EQ(host.stopped[0].clientNumber, host.self);
    EXPECT_FLOAT_EQ(host.stopped[0].percentage, 100.0f);
    job->StartTrans(false);
    job->StopTrans(false);
    EXPECT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.stopped.size(), 1u);
}

// ---------------------------------------------------------------- storing packs

TEST_F(TransFileTest, StoresPacksOnceAndMovesThePrefixOverTheRun) {
    auto job = Receiver(50, PackSet(2, 40));
    // PrefixEnd is the position of the last pack in the unbroken run from the front, or -1 while
    // pack 1 is missing. Packs 2 to 40 are here, so storing pack 1 joins them and moves it
    // straight to 39.
    EXPECT_EQ(job->PrefixEnd(), -1);
    EXPECT_EQ(job->ReceivedCount(), 39u);
    const auto data = PatternBytes(kPackSize, 5);
    EXPECT_FALSE(job->SaveDataToFile(data, kPackSize, 1));  // not running: dropped
    job->StartTrans(false);
    EXPECT_TRUE(job->SaveDataToFile(data, kPackSize, 1));
    EXPECT_EQ(job->PrefixEnd(), 39);
    EXPECT_FALSE(job->SaveDataToFile(PatternBytes(kPackSize, 6), kPackSize, 1));  // twice
    EXPECT_FALSE(job->SaveDataToFile(data, kPackSize, 51));                        // past the end
    EXPECT_FALSE(job->SaveDataToFile(data, 0, 45));
    EXPECT_FALSE(job->SaveDataToFile(std::span(data).first(10), 20, 45));  // shorter than said
    // Pack 50 is a full pack in a file of 50 * 1024 bytes, so 10 bytes would leave a hole in it
    // and are refused.
    EXPECT_FALSE(job->SaveDataToFile(data, 10, 50));  // shorter than its place in the file
    EXPECT_TRUE(job->SaveDataToFile(data, kPackSize, 50));
    job->StopTrans(false);
    EXPECT_EQ(job->ReceivedCount(), 41u);
    EXPECT_EQ(job->Counters().packsReceived.load(), 2u);
    // The six refusals above: not running, stored already, past the end, length 0, data shorter
    // than stated, and data shorter than the pack.
    EXPECT_EQ(job->Counters().packsDropped.load(), 6u);

    const auto file = ReadFile(job->LocalPath());
    ASSERT_EQ(file.size(), 50 * kPackSize);
    // Still the first bytes for pack 1: the second delivery, made with seed 6, did not overwrite
    // them.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 49 * kPackSize));
    const auto marks = ReadFile(job->ProgressPath());
    ASSERT_EQ(marks.size(), 50u);
    EXPECT_EQ(marks[0], 1);
    EXPECT_EQ(marks[49], 1);
    EXPECT_EQ(marks[44], 0);
}

TEST_F(TransFileTest, LoadingAProgressFileCountsItsMarks) {
    auto job = Receiver(20, {1, 2, 3, 4, 5, 7});
    EXPECT_EQ(job->ReceivedCount(), 6u);
    // The run 1 to 5 ends at position 4. Pack 7 lies beyond the gap, so it adds to the count and
    // the percentage, 6 of 20, but not to the prefix.
    EXPECT_EQ(job->PrefixEnd(), 4);
    EXPECT_FALSE(job->Complete());
    EXPECT_FLOAT_EQ(job->Percentage(), 30.0f);
    // The data file is made as long as the file at once.
    EXPECT_EQ(ReadFile(job->LocalPath()).size(), 20 * kPackSize);

    auto whole = Receiver(4, {1, 2, 3, 4});
    EXPECT_TRUE(whole->Complete());
    EXPECT_EQ(whole->PrefixEnd(), 3);
    EXPECT_FLOAT_EQ(whole->Percentage(), 100.0f);
}

TEST_F(TransFileTest, ANewDownloadWritesAZeroedProgressFile) {
    auto job = std::make_unique<CTransFile>(host, 2);
    job->SetFileName("new.mkv");
    job->SetReceiving(true);
    job->SetFileSize(3 * kPackSize + 1);
    ASSERT_TRUE(job->SetSaveFile({}));  // the download folder
    EXPECT_EQ(job->LocalPath(), folder + "new.mkv");
    EXPECT_EQ(job->ProgressPath(), folder + "new.TolvaneD");
    // 3 * 1024 + 1 bytes need a fourth pack for the last byte, so there are 4 marks.
    EXPECT_EQ(ReadFile(job->ProgressPath()), std::vector<uint8_t>(4, 0));
    job->DeleteFiles();
    EXPECT_FALSE(Exists(folder + "new.mkv"));
    EXPECT_FALSE(Exists(folder + "new.TolvaneD"));
}

TEST_F(TransFileTest, AnEmptyFileIsCompleteAtOnce) {
    auto job = std::make_unique<CTransFile>(host, 3);
    job->SetFileName("empty.txt");
    job->SetReceiving(true);
    job->SetFileSize(0);
    EXPECT_EQ(job->PackCountOf(), 0u);
    ASSERT_TRUE(job->SetSaveFile({}));
    EXPECT_FALSE(job->NextSweepRequest());
    job->UpdatePercent();
    EXPECT_TRUE(job->Complete());
    EXPECT_FLOAT_EQ(job->Percentage(), 100.0f);
    EXPECT_FALSE(job->NextTailRequest());
    EXPECT_EQ(ReadFile(job->LocalPath()).size(), 0u);
}

TEST_F(TransFileTest, UpdatePercentCompletesOnlyWithEveryPack) {
    auto job = Receiver(3, {1, 2});
    job->UpdatePercent();
    EXPECT_FALSE(job->Complete());
    EXPECT_NEAR(job->Percentage(), 66.67f, 0.01f);
    job->StartTrans(false);
    job->SaveDataToFile(PatternBytes(kPackSize), kPackSize, 3);
    job->StopTrans(false);
    job->UpdatePercent();
    EXPECT_TRUE(job->Complete());
    EXPECT_FLOAT_EQ(job->Percentage(), 100.0f);
}

// ---------------------------------------------------------------- which packs to ask for

TEST_F(TransFileTest, TheSweepRunsToTheEndAndWrapsToTheMissingPart) {
    auto job = Receiver(300, PackSet(1, 10));
    ASSERT_EQ(job->PrefixEnd(), 9);
    auto r1 = job->NextSweepRequest();
    auto r2 = job->NextSweepRequest();
    auto r3 = job->NextSweepRequest();
    ASSERT_TRUE(r1 && r2 && r3);
    // A request holds up to 100 packs and the sweep begins behind the prefix, so the 290 missing
    // packs come as 100, 100 and 90. The last one reaches the end and sets the position back to
    // 10, which is pack 11.
    EXPECT_EQ(Slots(*r1), Range(11, 110));
    EXPECT_EQ(Slots(*r2), Range(111, 210));
    EXPECT_EQ(Slots(*r3), Range(211, 300));
    EXPECT_EQ(job->SweepPosition(), 10u);
    EXPECT_EQ(r1->fileId, 1u);
    EXPECT_EQ(r1->requester, host.self);
    EXPECT_EQ(r1->ordered, 0);
    // From the front again.
    auto r4 = job->NextSweepRequest();
    ASSERT_TRUE(r4);
    // The same packs as in r1, because NextSweepRequest by itself does not put them on their way;
    // that needs a request sent to a partner.
    EXPECT_EQ(Slots(*r4), Range(11, 110));
    EXPECT_FALSE(job->Complete());
}

// Completion does not depend on the count taken at loading: a sweep that starts at the front and
// meets no missing pack proves by itself that the file is whole.
TEST_F(TransFileTest, ASweepFromTheFrontThatFindsNothingCompletes) {
    // Every pack present but not yet counted: the sweep finds out.
    auto job = Receiver(150, PackSet(1, 150), false);
    EXPECT_FALSE(job->Complete());
    EXPECT_FALSE(job->NextSweepRequest());
    EXPECT_TRUE(job->Complete());
    EXPECT_FLOAT_EQ(job->Percentage(), 100.0f);
}

TEST_F(TransFileTest, OrderedStepsWalkAheadOfThePrefixAndComeBack) {
    auto job = Receiver(3000, PackSet(1, 100));
    std::vector<std::vector<uint32_t>> asked;
    for (int k = 0; k < kOrderedSteps; ++k) {
        EXPECT_EQ(job->OrderedStep(), k);
        // With packs 1 to 100 present, step k asks for packs 101 + 100k to 200 + 100k, so step 19
        // gives 2001 to 2100. The stop position of the scan goes back into AdvanceOrderedStep,
        // which moves to the next step and returns to 0 after the last.
        auto scan = job->NextOrderedRequest();
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->request.ordered, 1);
        asked.push_back(Slots(scan->request));
        job->AdvanceOrderedStep(scan->stopPosition);
    }
    EXPECT_EQ(asked[0], Range(101, 200));
    EXPECT_EQ(asked[1], Range(201, 300));
    EXPECT_EQ(asked[19], Range(2001, 2100));
    EXPECT_EQ(job->OrderedStep(), 0);
}

TEST_F(TransFileTest, AnOrderedStepFarBeyondThePrefixStartsOver) {
    // Packs 1..10 present, 11 missing, 12..2500 present, 2501..3000 missing: the first missing
    // hundred after 11 lies beyond 2000 packs ahead.
    std::set<uint32_t> present = PackSet(1, 10);
    for (uint32_t n = 12; n <= 2500; ++n) present.insert(n);
    auto job = Receiver(3000, present);
    auto scan = job->NextOrderedRequest();
    ASSERT_TRUE(scan);
    EXPECT_EQ(Slots(scan->request).front(), 11u);
    // The scan collects missing packs and not a fixed range: it takes 11, jumps the 2489 present
    // ones and fills up from 2501.
    EXPECT_EQ(Slots(scan->request)[1], 2501u);
    job->AdvanceOrderedStep(scan->stopPosition);
    // The scan stopped more than 2000 packs past the prefix, so the step goes back to 0 instead of
    // on to 1.
    EXPECT_EQ(job->OrderedStep(), 0);
}

TEST_F(TransFileTest, AnOrderedFirstStepThatFindsNothingCompletes) {
    auto job = Receiver(120, PackSet(1, 120), false);
    // The prefix is set to a place inside the file, and the scan from there to the end finds
    // nothing missing. On step 0 that is enough to complete the job, even though the loaded marks
    // were not counted.
    job->SetPrefixEnd(50);
    EXPECT_FALSE(job->NextOrderedRequest());
    EXPECT_TRUE(job->Complete());
}

TEST_F(TransFileTest, OrderedRequestsGoToPartnersThatCameAsFar) {
    std::vector<TransferRecord> partners(2);
    partners[0].clientNumber = 30;
    partners[0].percentage = 30;
    partners[1].clientNumber = 80;
    partners[1].percentage = 80;
    // Repeated 50 times because a choice among partners may vary from call to call; 80 is the
    // partner that has reached the job's own 50 percent. With it gone, the one at 30 is taken
    // rather than nobody.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ChooseOrderedPartner(partners, 50.0f), 80u);
    partners.pop_back();
    EXPECT_EQ(ChooseOrderedPartner(partners, 50.0f), 30u);
    EXPECT_FALSE(ChooseOrderedPartner({}, 50.0f));

    // The job sends its ordered request to the partner at 80 %.
    auto job = Receiver(3000, PackSet(1, 1500));
    ASSERT_FLOAT_EQ(job->Percentage(), 50.0f);
    host.SetPartners({{30, 30.0f}, {80, 80.0f}});
    job->SetOrdered(true);
    job->StartTrans(false);
    for (int i = 0; i < 12; ++i) job->SendAbsentPackIdx();
    job->StopTrans(false);
    // Steps 0 and 10 send a tail request first (to anybody); every ordered one goes to 80.
    const auto requests = host.Requests();
    // The host has recorded nothing but requests here, so index i fits sentTo as well.
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_TRUE(!requests[i].ordered || host.sentTo[i] == 80u) << i;
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const PackRequest& r) { return r.ordered == 1; }),
              12);
}

TEST_F(TransFileTest, WithoutPartnersTheOrderedStepStays) {
    auto job = Receiver(3000, PackSet(1, 100));
    job->SetOrdered(true);
    host.partners = std::vector<TransferRecord>{};  // an entry, but empty
    job->StartTrans(false);
    job->SendAbsentPackIdx();
    EXPECT_EQ(job->OrderedStep(), 0);
    host.partners.reset();  // no entry: the step moves on without a request
    job->SendAbsentPackIdx();
    EXPECT_EQ(job->OrderedStep(), 1);
    job->StopTrans(false);
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(TransFileTest, TailRequestsLookAtTheLastPacksUntilTheyArrive) {
    auto job = Receiver(50, PackSet(1, 45));
    auto r = job->NextTailRequest();
    ASSERT_TRUE(r);
    // The tail is searched from the last pack backwards, so the slots come in falling order.
    EXPECT_EQ(Slots(*r), (std::vector<uint32_t>{50, 49, 48, 47, 46}));
    EXPECT_FALSE(job->TailDone());

    auto big = Receiver(500, PackSet(1, 450));
    auto tail = big->NextTailRequest();
    ASSERT_TRUE(tail);
    EXPECT_EQ(Slots(*tail).size(), 50u);  // only the last 100 packs are looked at
    EXPECT_EQ(Slots(*tail).front(), 500u);

    // Packs 11..50 are missing, but only the last 100 of the 150 count.
    std::set<uint32_t> present = PackSet(1, 10);
    for (uint32_t n = 51; n <= 150; ++n) present.insert(n);
    auto done = Receiver(150, present);
    EXPECT_FALSE(done->NextTailRequest());
    // The window is packs 51 to 150, all present, so the tail counts as done although 11 to 50 are
    // still missing.
    EXPECT_TRUE(done->TailDone());
    // Once done, ordered steps send no further tail request.
    done->SetOrdered(true);
    host.SetPartners({{9, 100.0f}});
    done->StartTrans(false);
    done->SendAbsentPackIdx();
    done->StopTrans(false);
    const auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ordered, 1);
}

TEST_F(TransFileTest, UnorderedRequestsGoToAPartnerAsPackets) {
    auto job = Receiver(300, PackSet(1, 10));
    job->StartTrans(false);
    job->SendAbsentPackIdx();  // no partner entry: nothing
    EXPECT_TRUE(host.sent.empty());
    host.SetPartners({{9, 100.0f}});
    job->SendAbsentPackIdx();
    job->StopTrans(false);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].size(), kPackRequestPacketSize);
    auto h = TransferHeader::Unpack(host.sent[0]);
    EXPECT_EQ(h->code, kPacketPackRequest);
    EXPECT_EQ(h->length, PackRequest::kSize);
    // The header leaves file id and pack number at 0; the file id travels in the request body.
    EXPECT_EQ(h->fileId, 0u);
    EXPECT_EQ(h->packNumber, 0u);
    EXPECT_EQ(h->sender, host.self);
    EXPECT_EQ(h->addressee, 9u);
    // The first sweep (11..110) went to nobody; this is the second.
    EXPECT_EQ(Slots(host.Requests()[0]), Range(111, 210));
    EXPECT_EQ(job->Counters().requestsSent.load(), 1u);
}

// ---------------------------------------------------------------- requests in flight

TEST(RequestsInFlightTest, APackIsOnItsWayUntilItArrivesExpiresOrALaterAnswerPassesIt) {
    using Clock = RequestsInFlight::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto later = t0 + std::chrono::seconds(10);
    RequestsInFlight f(10);
    const std::vector<uint32_t> first = {1, 2, 3}, second = {4, 5}, third = {6};
    f.Record(8, first, later);
    f.Record(8, second, later);
    f.Record(9, third, t0 + std::chrono::seconds(1));
    // Record takes pack numbers from 1, while InFlight and Arrived take positions from 0: position
    // 0 is pack 1.
    EXPECT_TRUE(f.InFlight(0, t0));
    EXPECT_FALSE(f.InFlight(6, t0)) << "never asked";
    EXPECT_EQ(f.Outstanding(8, t0), 5u);

    f.Arrived(0);  // pack 1 of the first request
    EXPECT_FALSE(f.InFlight(0, t0));
    EXPECT_TRUE(f.InFlight(1, t0));
    EXPECT_EQ(f.Outstanding(8, t0), 4u);

    // Partner 8 answers the second request: what is left of the first was refused or lost.
    f.Arrived(3);
    EXPECT_FALSE(f.InFlight(1, t0));
    EXPECT_FALSE(f.InFlight(2, t0));
    EXPECT_TRUE(f.InFlight(4, t0));
    // Pack 4 has arrived and 2 and 3 are given up, so of partner 8's five just pack 5 is left.
    EXPECT_EQ(f.Outstanding(8, t0), 1u);

    // Partner 9 is past its deadline.
    EXPECT_TRUE(f.InFlight(5, t0));
    EXPECT_FALSE(f.InFlight(5, t0 + std::chrono::seconds(2)));
    EXPECT_EQ(f.Outstanding(9, t0 + std::chrono::seconds(2)), 0u);
}

TEST(RequestsInFlightTest, TheLeastLoadedPartnerIsAskedAndTiesGoToTheOneAskedLongestAgo) {
    using Clock = RequestsInFlight::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto later = t0 + std::chrono::seconds(10);
    RequestsInFlight f(300);
    std::vector<TransferRecord> partners(3);
    for (uint32_t i = 0; i < 3; ++i) partners[i].clientNumber = 5 + i;
    EXPECT_EQ(f.LeastLoaded({}, t0), std::nullopt);
    EXPECT_EQ(f.LeastLoaded(partners, t0), 5u);
    std::vector<uint32_t> hundred(100), fifty(50);
    for (uint32_t i = 0; i < 100; ++i) hundred[i] = i + 1;
    for (uint32_t i = 0; i < 50; ++i) fifty[i] = 101 + i;
    f.Record(5, hundred, later);
    f.Record(6, fifty, later);
    EXPECT_EQ(f.LeastLoaded(partners, t0), 7u);
    f.Record(7, std::vector<uint32_t>{151, 152}, later);
    EXPECT_EQ(f.LeastLoaded(partners, t0), 7u) << "2 outstanding against 50 and 100";
    f.Arrived(150);
    f.Arrived(151);
    EXPECT_EQ(f.LeastLoaded(partners, t0), 7u);
    // Two idle partners: the one asked longest ago.
    for (uint32_t i = 0; i < 50; ++i) f.Arrived(100 + i);
    // 6 and 7 are both idle now and 5 still has 100 outstanding; 6 was recorded before 7 and so
    // wins the tie.
    EXPECT_EQ(f.LeastLoaded(partners, t0), 6u);
}

TEST_F(TransFileTest, TheSweepPassesOverPacksOnTheirWayAndSpreadsOverThePartners) {
    auto job = Receiver(250, {});
    host.SetPartners({{5, 100.0f}, {6, 100.0f}});
    job->StartTrans(false);
    job->SendAbsentPackIdx();  // 1..100 to one partner
    job->SendAbsentPackIdx();  // 101..200 to the other
    job->SendAbsentPackIdx();  // 201..250, wraps
    job->SendAbsentPackIdx();  // everything is on its way: nothing, and not complete
    ASSERT_EQ(host.Requests().size(), 3u);
    EXPECT_EQ(Slots(host.Requests()[0]), Range(1, 100));
    EXPECT_EQ(Slots(host.Requests()[1]), Range(101, 200));
    EXPECT_EQ(Slots(host.Requests()[2]), Range(201, 250));
    EXPECT_NE(host.sentTo[0], host.sentTo[1]);
    EXPECT_FALSE(job->Complete());

    // The first partner answers 1..100 but 40 is lost; its next answer passes 40 by.
    const uint32_t first = host.sentTo[0];
    const std::vector<uint8_t> bytes(kPackSize, 0x5a);
    for (uint32_t n = 1; n <= 100; ++n)
        if (n != 40) {
            ASSERT_TRUE(job->SaveDataToFile(bytes, kPackSize, n));
        }
    // The sweep finds 40 missing but still on its way, and 101 to 250 likewise, so nothing is
    // sent.
    job->SendAbsentPackIdx();
    ASSERT_EQ(host.Requests().size(), 3u) << "40 stays on its way until a later answer";
    EXPECT_EQ(host.sentTo[2], first) << "a tie goes to the partner asked longest ago";
    // A later request of the same partner was answered (201 arrives): 40 was lost.
    ASSERT_TRUE(job->SaveDataToFile(bytes, kPackSize, 201));
    job->SendAbsentPackIdx();
    job->StopTrans(false);
    ASSERT_EQ(host.Requests().size(), 4u);
    EXPECT_EQ(Slots(host.Requests()[3]), std::vector<uint32_t>{40});
}

TEST_F(TransFileTest, APartnerIsAskedForAtMostHalfItsQueueOfPacks) {
    auto job = Receiver(2000, {});
    host.SetPartners({{5, 100.0f}});
    job->StartTrans(false);
    // Eight calls send five requests, packs 1 to 500, which is half of the 10 requests a job keeps
    // in its queue. The 1500 packs left over show that the limit stopped it, not a lack of work.
    for (int i = 0; i < 8; ++i) job->SendAbsentPackIdx();
    ASSERT_EQ(host.Requests().size(), size_t(kMaxOutstandingPerPartner / PackRequest::kSlots));
    // One request's packs arrive: room for one more.
    const std::vector<uint8_t> bytes(kPackSize, 1);
    for (uint32_t n = 1; n <= 100; ++n) ASSERT_TRUE(job->SaveDataToFile(bytes, kPackSize, n));
    job->SendAbsentPackIdx();
    // The 100 packs that arrived make room for one request; this second call finds the partner
    // full again and sends nothing.
    job->SendAbsentPackIdx();
    job->StopTrans(false);
    ASSERT_EQ(host.Requests().size(), size_t(kMaxOutstandingPerPartner / PackRequest::kSlots) + 1);
    EXPECT_EQ(Slots(host.Requests().back()), Range(501, 600));
}

}  // namespace
