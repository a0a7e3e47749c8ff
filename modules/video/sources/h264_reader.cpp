/*
 * Loads a whole Annex-B file, splits it into NAL units, groups those into access units, and serves
 * the units in a loop that restarts at the first IDR unit. Open does all the parsing once and
 * keeps the file's first SPS and PPS, each behind a four-byte start code. Next walks a cursor over
 * the unit list. For an IDR unit that lacks its own parameter sets, it builds a copy with them
 * inserted, in a buffer the reader owns.
 */
#include "video/sources/h264_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Offsets into the file buffer: begin is at the start code, data at the NAL header byte, and end
// just past the last byte kept. Type is the low five bits of the header.
struct nal_t {
    size_t begin;  // the start code
    size_t data;   // the header byte
    size_t end;
    int type;
};

// An access unit as a byte range of the file, with flags for what it contains. aud_end lets next
// insert parameter sets after a leading delimiter.
struct unit_t {
    size_t begin, end;
    size_t aud_end = 0;  // end of a leading delimiter, 0 = none
    bool idr = false, sps = false, pps = false;
};

// NAL units between 00 00 01 / 00 00 00 01 start codes.
std::vector<nal_t> split_nals(const std::vector<uint8_t>& b)
{
    std::vector<nal_t> out;
    const size_t n = b.size();
    auto start_at = [&](size_t i) -> size_t {  // start code length at i, 0 if none
        if (i + 3 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            return 3;
        if (i + 4 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1)
            return 4;
        return 0;
    };
    size_t i = 0;
    // Bytes before the first start code are skipped.
    while (i < n && !start_at(i))
        ++i;
    while (i < n) {
        const size_t sc = start_at(i);
        const size_t data = i + sc;
        size_t j = data;
        while (j < n && !start_at(j))
            ++j;
        // Trailing zero bytes before the next start code belong to neither.
        size_t end = j;
        // Trimming happens only when another start code follows; at the end of the file j equals n
        // and trailing zeros stay in the unit. Example: AB 00 00 00 00 01 finds the four-byte code
        // at the second zero, so the first zero is cut and end falls right after AB.
        while (end > data && j < n && b[end - 1] == 0)
            --end;
        // Empty NALs, a start code directly before another or at the very end, are not recorded.
        if (data < end)
            out.push_back({i, data, end, b[data] & 0x1F});
        i = j;
    }
    return out;
}

// NAL types 1 to 5 are the coded slices, IDR slices included.
bool is_vcl(int type) { return type >= 1 && type <= 5; }

// first_mb_in_slice is ue(v) first in the slice header: 0 is a single 1 bit.
bool first_mb_zero(const std::vector<uint8_t>& b, const nal_t& nal)
{
    // Tests the top bit of the byte after the header: ue(v) codes 0 as a single 1 bit, so a set
    // bit means the slice starts a picture. The header byte must be followed by at least one more
    // byte.
    return nal.data + 1 < nal.end && (b[nal.data + 1] & 0x80);
}

}  // namespace

struct h264_reader {
    std::vector<uint8_t> file;
    std::vector<unit_t> units;
    std::vector<uint8_t> sps, pps;  // with their start codes
    // next wraps back to start, so units before the first IDR are never served.
    size_t start = 0;               // the first IDR unit
    size_t next = 0;
    // Scratch space for IDR units that need parameter sets inserted; pointers returned by next
    // point into it or into file.
    std::vector<uint8_t> out;
};

h264_reader* h264_reader_open(const char* path, std::string* error)
{
    auto fail = [&](const std::string& why) -> h264_reader* {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!path || !*path)
        return fail("no file");
    // O_CLOEXEC keeps the descriptor out of any child processes.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(std::string("cannot open ") + path);
    struct stat st;
    // Only regular files up to kH264ReaderMaxFile are read, and the size is checked before the
    // buffer is allocated.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kH264ReaderMaxFile) {
        ::close(fd);
        return fail(std::string("not a readable H.264 file of at most 256 MB: ") + path);
    }
    auto* r = new h264_reader;
    r->file.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < r->file.size()) {
        const ssize_t k = ::read(fd, r->file.data() + got, r->file.size() - got);
        if (k <= 0)
            break;
        got += static_cast<size_t>(k);
    }
    ::close(fd);
    // A short read or a read error keeps what came in; the shortened buffer is parsed as it is.
    r->file.resize(got);

    const std::vector<nal_t> nals = split_nals(r->file);
    if (nals.empty()) {
        delete r;
        return fail("not an Annex-B H.264 file (no start code)");
    }
    // The first unit starts at the first start code. cur_empty keeps it from being pushed before
    // any NAL has joined it.
    unit_t cur{nals.front().begin, nals.front().begin};
    bool cur_vcl = false, cur_empty = true;
    auto flush = [&] {
        if (!cur_empty)
            r->units.push_back(cur);
    };
    for (const nal_t& nal : nals) {
        bool boundary = false;
        // A new unit begins at a delimiter, at any non-VCL NAL once the unit already holds a
        // slice, and at a slice with first_mb_in_slice 0 that follows a slice. Example: SPS PPS
        // IDR-slice SEI P-slice gives [SPS PPS IDR] and [SEI P].
        if (!cur_empty) {
            if (nal.type == 9)
                boundary = true;
            else if (!is_vcl(nal.type))
                boundary = cur_vcl;  // non-VCL after a picture opens the next one
            else
                boundary = cur_vcl && first_mb_zero(r->file, nal);
        }
        if (boundary) {
            flush();
            cur = unit_t{nal.begin, nal.begin};
            cur_vcl = false;
        }
        cur.end = nal.end;
        cur_empty = false;
        cur_vcl = cur_vcl || is_vcl(nal.type);
        cur.idr = cur.idr || nal.type == 5;
        cur.sps = cur.sps || nal.type == 7;
        cur.pps = cur.pps || nal.type == 8;
        // aud_end is set only when the delimiter is the unit's first NAL, which is the only place
        // where next inserts after it.
        if (nal.type == 9 && cur.begin == nal.begin)
            cur.aud_end = nal.end;
        // Only the first SPS and the first PPS of the file are kept.
        std::vector<uint8_t>* keep = nal.type == 7 ? &r->sps : nal.type == 8 ? &r->pps : nullptr;
        if (keep && keep->empty()) {
            *keep = {0, 0, 0, 1};
            keep->insert(keep->end(), r->file.begin() + nal.data, r->file.begin() + nal.end);
        }
    }
    flush();
    // first_idr equal to the unit count means no IDR unit was found.
    size_t first_idr = r->units.size();
    for (size_t i = 0; i < r->units.size(); ++i)
        if (r->units[i].idr) {
            first_idr = i;
            break;
        }
    if (first_idr == r->units.size() || r->sps.empty() || r->pps.empty()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "invalid H.264 stream: frames=%zu sps=%d pps=%d idr=%d", r->units.size(),
                      r->sps.empty() ? 0 : 1, r->pps.empty() ? 0 : 1, first_idr == r->units.size() ? 0 : 1);
        delete r;
        return fail(buf);
    }
    // Both cursors start at the first IDR unit.
    r->start = r->next = first_idr;
    return r;
}

int h264_reader_next(h264_reader* r, int want_idr, const uint8_t** data, size_t* size, int* is_idr)
{
    if (!r || !data || !size || r->units.empty())
        return 0;
    // A cursor past the end wraps to start.
    if (r->next >= r->units.size())
        r->next = r->start;
    if (want_idr) {
        size_t i = r->next;
        // Walks forward, wrapping from the last unit to start. Because units[start] is an IDR unit
        // and next never lies before start, the walk reaches an IDR within units.size() steps.
        for (size_t k = 0; k < r->units.size() && !r->units[i].idr; ++k)
            i = i + 1 < r->units.size() ? i + 1 : r->start;
        r->next = i;
    }
    const unit_t& u = r->units[r->next];
    r->next = r->next + 1 < r->units.size() ? r->next + 1 : r->start;
    const uint8_t* p = r->file.data() + u.begin;
    const size_t n = u.end - u.begin;
    // An IDR unit missing its SPS, its PPS or both is served from out. Example: AUD IDR-slice with
    // neither set becomes AUD SPS PPS IDR-slice.
    if (u.idr && (!u.sps || !u.pps)) {
        // Parameter sets go after a leading delimiter, before the picture.
        const size_t head = u.aud_end ? u.aud_end - u.begin : 0;
        // The head is the leading delimiter, or nothing; the missing sets follow, then the rest of
        // the unit.
        r->out.assign(p, p + head);
        if (!u.sps)
            r->out.insert(r->out.end(), r->sps.begin(), r->sps.end());
        if (!u.pps)
            r->out.insert(r->out.end(), r->pps.begin(), r->pps.end());
        r->out.insert(r->out.end(), p + head, p + n);
        *data = r->out.data();
        *size = r->out.size();
    } else {
        *data = p;
        *size = n;
    }
    if (is_idr)
        *is_idr = u.idr ? 1 : 0;
    return 1;
}

size_t h264_reader_frame_count(const h264_reader* r) { return r ? r->units.size() : 0; }

void h264_reader_close(h264_reader* r) { delete r; }
