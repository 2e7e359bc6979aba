/*
 * Packs coded sound into packets, reads it back from datagrams, and puts received blocks in order
 * for playback, with AudioReorder collecting them in Add and releasing them in TakePlayable. The
 * functions at the end measure PCM loudness for the level meter.
 */
#include "client/media/SoundPackets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool FillAudioPacket(AudioPacket& packet, uint16_t code, uint32_t sequence,
                     std::span<const uint8_t> coded) {
    if (coded.empty() || coded.size() > kMaxCodedBlock) return false;
    WireWriter w(std::span<uint8_t>(packet).first(MediaHeader::kSize));
    w.U16(0, code);
    w.U16(2, static_cast<uint16_t>(coded.size()));
    w.U32(4, sequence);
    // Bytes 8 to 23 and those behind the block are left as the caller's array had them.
    std::memcpy(packet.data() + MediaHeader::kSize, coded.data(), coded.size());
    return true;
}

std::optional<AudioBlock> ParseAudioPacket(std::span<const uint8_t> datagram) {
    auto h = MediaHeader::Unpack(datagram);
    if (!h) return std::nullopt;
    if (h->length == 0 || h->length > kMaxCodedBlock) return std::nullopt;
    if (datagram.size() < MediaHeader::kSize + h->length) return std::nullopt;
    return AudioBlock{h->code, h->value, h->sender, h->addressee,
                      datagram.subspan(MediaHeader::kSize, h->length)};
}

bool AudioReorder::Add(uint32_t sequence, std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> g(lock_);
    if (sequence <= last_) return false;
    auto [it, added] = pending_.try_emplace(sequence);
    if (!added) return false;
    it->second.assign(data.begin(), data.end());
    return true;
}

std::vector<AudioReorder::Block> AudioReorder::TakePlayable() {
    std::vector<Block> out;
    std::lock_guard<std::mutex> g(lock_);
    if (pending_.empty()) return out;
    // With last_ at 7, blocks 9 and 10 wait for 8; once 9 to 13 are there, all five are released
    // and a late 8 is refused by Add. While last_ is 0, any number may begin the run.
    if (pending_.size() < kCatchUpBlocks && last_ != 0 && pending_.begin()->first != last_ + 1)
        return out;
    out.reserve(pending_.size());
    for (auto& [sequence, data] : pending_) out.push_back(Block{sequence, std::move(data)});
    pending_.clear();
    last_ = out.back().sequence;
    return out;
}

void AudioReorder::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    pending_.clear();
    last_ = 0;
}

uint32_t AudioReorder::LastSequence() const {
    std::lock_guard<std::mutex> g(lock_);
    return last_;
}

uint32_t AudioReorder::NextOutgoingSequence() {
    std::lock_guard<std::mutex> g(lock_);
    // Sending moves last_ too, so from then on Add refuses received blocks up to this number.
    return ++last_;
}

size_t AudioReorder::Pending() const {
    std::lock_guard<std::mutex> g(lock_);
    return pending_.size();
}

int PeakLevel(std::span<const uint8_t> pcm16) {
    int peak = 0;
    for (size_t i = 0; i + 1 < pcm16.size(); i += 2) {
        int s = static_cast<int16_t>(pcm16[i] | (pcm16[i + 1] << 8));
        peak = std::max(peak, std::abs(s));
    }
    // The absolute value of -32768 is 32768, one above the largest positive sample, hence the
    // limit.
    return std::min(peak, 32767);
}

int LevelMeterPosition(int peak) {
    // peak / 20 already fills the meter at 2000; the louder range stays full rather than falling
    // back to peak * 100 / 32767 (15 at 5001).
    peak = std::clamp(peak, 0, 32767);
    return std::min(peak / 20, 100);
}
