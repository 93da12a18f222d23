#include "media/GifLzw.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace cvl {

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxBits = 12;
constexpr int kSearchLimit = 1024;

// Packs codes, least significant bit first, into sub-blocks of at most 255 bytes.
class BlockWriter {
public:
    explicit BlockWriter(std::vector<std::uint8_t>& out) : out_(out) {
        blockStart_ = out_.size();
        out_.push_back(0);
    }

    void put(unsigned code, int width) {
        bits_ |= static_cast<std::uint32_t>(code) << count_;
        count_ += width;
        while (count_ >= 8) {
            byte(static_cast<std::uint8_t>(bits_ & 0xff));
            bits_ >>= 8;
            count_ -= 8;
        }
    }

    void finish() {
        if (count_ > 0) byte(static_cast<std::uint8_t>(bits_ & 0xff));
        bits_ = 0;
        count_ = 0;
        const std::size_t length = out_.size() - blockStart_ - 1;
        out_[blockStart_] = static_cast<std::uint8_t>(length);
        if (length > 0) out_.push_back(0);  // the empty block that ends the data
    }

private:
    void byte(std::uint8_t b) {
        if (out_.size() - blockStart_ - 1 == 255) {
            out_[blockStart_] = 255;
            blockStart_ = out_.size();
            out_.push_back(0);
        }
        out_.push_back(b);
    }

    std::vector<std::uint8_t>& out_;
    std::size_t blockStart_ = 0;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

// The string table. Codes below the first free one stand for single indices; every later code is
// an earlier code followed by one index. `child` finds the exact continuation at once; the lists
// of children let a lossy search walk the near ones. 0 means none: no code that has a parent can
// be 0.
struct Dictionary {
    std::vector<std::uint16_t> child = std::vector<std::uint16_t>(std::size_t(kMaxCodes) * 256, 0);
    std::array<std::uint16_t, kMaxCodes> parent{};
    std::array<std::uint8_t, kMaxCodes> suffix{};
    std::array<std::uint16_t, kMaxCodes> firstChild{};
    std::array<std::uint16_t, kMaxCodes> sibling{};
    int firstFree = 0;
    int next = 0;

    // Empties the table, touching only what was filled since the last time.
    void reset(int first) {
        for (int code = firstFree; code < next; ++code) {
            child[std::size_t(parent[code]) * 256 + suffix[code]] = 0;
            firstChild[code] = 0;
        }
        std::fill(firstChild.begin(), firstChild.begin() + std::max(first, firstFree), 0);
        firstFree = first;
        next = first;
    }

    void add(int code, std::uint8_t index) {
        const int made = next++;
        child[std::size_t(code) * 256 + index] = static_cast<std::uint16_t>(made);
        parent[made] = static_cast<std::uint16_t>(code);
        suffix[made] = index;
        firstChild[made] = 0;
        sibling[made] = firstChild[code];
        firstChild[code] = static_cast<std::uint16_t>(made);
    }
};

Dictionary& threadDictionary() {
    // 2 MB of table per thread that compresses, kept between images: filling a fresh one for
    // every frame would cost more than the compression of a small frame.
    thread_local std::unique_ptr<Dictionary> dictionary;
    if (!dictionary) dictionary = std::make_unique<Dictionary>();
    return *dictionary;
}

// Which entries may stand for which: near[a * 256 + b] is the difference between a and b (the
// largest of the three channels) when it is within the tolerance, else 255 + 1 would not fit; so
// kFar marks the rest.
constexpr std::uint8_t kFar = 255;

std::vector<std::uint8_t> nearTable(const GifLzwInput& in) {
    std::vector<std::uint8_t> near(std::size_t(256) * 256, kFar);
    const int n = std::clamp(in.tableSize, 1, 256);
    const int tolerance = std::min(in.tolerance, 254);
    for (int a = 0; a < n; ++a) {
        const std::uint8_t* ca = in.colours + a * 3;
        for (int b = 0; b < n; ++b) {
            if (a == in.transparent || b == in.transparent) {
                if (a == b) near[std::size_t(a) * 256 + b] = 0;
                continue;
            }
            const std::uint8_t* cb = in.colours + b * 3;
            const int d = std::max({std::abs(ca[0] - cb[0]), std::abs(ca[1] - cb[1]), std::abs(ca[2] - cb[2])});
            if (d <= tolerance) near[std::size_t(a) * 256 + b] = static_cast<std::uint8_t>(d);
        }
    }
    return near;
}

}  // namespace

void gifLzwEncode(const GifLzwInput& in, std::vector<std::uint8_t>& out) {
    int minBits = 2;
    while ((1 << minBits) < in.tableSize && minBits < 8) ++minBits;
    const int clear = 1 << minBits;
    const int end = clear + 1;
    out.push_back(static_cast<std::uint8_t>(minBits));
    BlockWriter bits(out);

    int width = minBits + 1;
    bits.put(clear, width);
    if (in.count == 0) {
        bits.put(end, width);
        bits.finish();
        return;
    }

    const bool lossy = in.tolerance > 0 && in.colours != nullptr;
    const std::vector<std::uint8_t> near = lossy ? nearTable(in) : std::vector<std::uint8_t>();

    Dictionary& dict = threadDictionary();
    dict.reset(clear + 2);

    const std::uint8_t* pixels = in.indices;
    // Adds the string just written followed by `index`, or starts a new table when it is full.
    const auto grow = [&](int written, std::uint8_t index) {
        const int made = dict.next;
        if (made < kMaxCodes - 1) {
            dict.add(written, index);
            if (made >= (1 << width) && width < kMaxBits) ++width;
        } else {
            // The table is full: start a new one. (The last code, 4095, is never made; a decoder
            // that has just made 4094 reads the clear code at 12 bits.)
            bits.put(clear, width);
            dict.reset(clear + 2);
            width = minBits + 1;
        }
    };

    int current = pixels[0];
    if (!lossy) {
        for (std::size_t i = 1; i < in.count; ++i) {
            const std::uint8_t index = pixels[i];
            if (const int exact = dict.child[std::size_t(current) * 256 + index]; exact != 0) {
                current = exact;
                continue;
            }
            bits.put(static_cast<unsigned>(current), width);
            grow(current, index);
            current = index;
        }
    } else {
        // Each code written is (but for the step ahead below) the longest string of the table that
        // the coming pixels may stand for, each within its tolerance (the least moved of the
        // longest): a search of the table's tree from the first pixel's entry. Taking at each step
        // the nearest continuation instead ends strings early that a farther one carries on: the
        // export benchmark's scrolling text took 2 % more. The search visits at most kSearchLimit
        // strings, so a large tolerance on a picture of many near colours cannot make it slow.
        struct Step {
            std::uint16_t code;
            std::uint32_t depth;  // pixels the string stands for
            std::uint32_t error;  // summed differences
        };
        struct Match {
            int code;
            std::size_t depth;
        };
        std::vector<Step> stack;
        const std::uint8_t* held = in.transparent >= 0 ? in.held : nullptr;
        const auto longest = [&](std::size_t from) {
            Match best{pixels[from], 1};
            std::uint32_t bestError = 0;
            stack.clear();
            stack.push_back({static_cast<std::uint16_t>(best.code), 1, 0});
            for (int visits = 0; !stack.empty() && visits < kSearchLimit; ++visits) {
                const Step s = stack.back();
                stack.pop_back();
                if (s.depth > best.depth || (s.depth == best.depth && s.error < bestError)) {
                    best = {s.code, s.depth};
                    bestError = s.error;
                }
                const std::size_t at = from + s.depth;
                if (at >= in.count) continue;
                if (held != nullptr && pixels[at] == in.transparent) {
                    // What shows through may also be written as an entry close to it. Between
                    // the changed pixels of a frame that breaks fewer strings at the edges of
                    // each run of transparent ones.
                    const std::uint8_t* h = held + at * 3;
                    const int most =
                        in.tolerances != nullptr ? std::max<int>(in.heldTolerance, in.tolerances[at]) : in.heldTolerance;
                    for (int c = dict.firstChild[s.code]; c != 0; c = dict.sibling[c]) {
                        const int e = dict.suffix[c];
                        int d = 0;
                        if (e != in.transparent) {
                            const std::uint8_t* ce = in.colours + e * 3;
                            d = std::max({std::abs(ce[0] - h[0]), std::abs(ce[1] - h[1]), std::abs(ce[2] - h[2])});
                            if (d > most) continue;
                            ++d;  // transparent first when both go as far
                        }
                        stack.push_back({static_cast<std::uint16_t>(c), s.depth + 1, s.error + std::uint32_t(d)});
                    }
                    continue;
                }
                const std::uint8_t* row = near.data() + std::size_t(pixels[at]) * 256;
                const int allowed = in.tolerances != nullptr ? std::min<int>(in.tolerances[at], 254) : 254;
                for (int c = dict.firstChild[s.code]; c != 0; c = dict.sibling[c]) {
                    const int d = row[dict.suffix[c]];
                    if (d <= allowed) stack.push_back({static_cast<std::uint16_t>(c), s.depth + 1, s.error + d});
                }
            }
            return best;
        };
        std::size_t i = 0;
        for (;;) {
            Match best = longest(i);
            // The longest string is not always the best step: one pixel shorter, the next string
            // may reach further than it would from after the longest, and then the two codes
            // cover more. Looking one step ahead so made the export benchmark's GIFs 2-3 %
            // smaller (with dithering off, at the same SSIM); looking further gained little more
            // for its time.
            if (best.depth > 1 && i + best.depth < in.count) {
                const std::size_t shorter = best.depth - 1;
                if (shorter + longest(i + shorter).depth > best.depth + longest(i + best.depth).depth)
                    best = {dict.parent[best.code], shorter};
            }
            i += best.depth;
            if (i >= in.count) {
                current = best.code;
                break;
            }
            bits.put(static_cast<unsigned>(best.code), width);
            grow(best.code, pixels[i]);
        }
    }
    bits.put(static_cast<unsigned>(current), width);
    // The decoder makes one more entry on reading that last code, and may widen its codes for it.
    if (dict.next < kMaxCodes && dict.next >= (1 << width) && width < kMaxBits) ++width;
    bits.put(end, width);
    bits.finish();
}

}  // namespace cvl
