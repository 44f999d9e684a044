// The virtual recorder's flash across a reset. Runs in the initramfs, before
// anything else of the recorder, so it is plain C with no library but libc,
// linked statically.
//
//   vrec_flash save DEV FILE     every unit of DEV that is not erased, NAND
//                                pages raw with their out-of-band bytes, into
//                                FILE; prints the bad erase blocks ("171,646")
//   vrec_flash load DEV FILE     writes them back, raw, onto a chip that has
//                                just been loaded with those bad blocks
//   vrec_flash fstype DEV        what the partition holds: squashfs, jffs2, none
//   vrec_flash extract DEV FILE  the squashfs image at the start of DEV, read
//                                around bad blocks as nandwrite laid it out
//
// NAND pages are read and written raw (MTD_OPS_RAW): the stored ECC bytes
// come back exactly as the writer left them, nothing is recomputed. Erased
// units are not stored; a freshly loaded chip reads erased already. Blocks
// that are bad are skipped: the chip is loaded again with the same list, and
// marks them itself.
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kMagic[8] = "VRECFL1";

struct Header {
    char magic[8];
    uint32_t type;       // MTD type of the chip
    uint32_t eraseSize;
    uint32_t unit;       // data bytes per record
    uint32_t oobPerUnit; // out-of-band bytes per record (NAND: the page's)
    uint64_t size;       // chip size
};

static int Fail(const char *what, const char *path)
{
    fprintf(stderr, "vrec_flash: %s %s: %s\n", what, path, errno ? strerror(errno) : "bad data");
    return 1;
}

// The saved flash lies on the job share, where every read or write is a
// round trip to the host: it is read and written in large pieces.
enum { kStreamBuffer = 4 << 20 };

static FILE *OpenStream(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (f) setvbuf(f, NULL, _IOFBF, kStreamBuffer);
    return f;
}

static int Put(FILE *f, const void *buf, size_t len) { return fwrite(buf, 1, len, f) == len ? 0 : -1; }
static int Get(FILE *f, void *buf, size_t len) { return fread(buf, 1, len, f) == len ? 0 : -1; }

static int FullWrite(int fd, const void *buf, size_t len)
{
    const char *p = buf;
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int AllErased(const unsigned char *p, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (p[i] != 0xff) return 0;
    return 1;
}

static int IsNand(const struct mtd_info_user *mi)
{
    return mi->type == MTD_NANDFLASH || mi->type == MTD_MLCNANDFLASH;
}

// Bad-block state of the block at off: 1 bad, 0 good (also where the device
// keeps no such state), -1 error.
static int BlockIsBad(int fd, const struct mtd_info_user *mi, uint64_t off)
{
    if (!IsNand(mi)) return 0;
    loff_t o = (loff_t)off;
    int r = ioctl(fd, MEMGETBADBLOCK, &o);
    if (r < 0) return errno == EOPNOTSUPP ? 0 : -1;
    return r > 0;
}

// One erase block: data into dat, and on NAND the pages' OOB into oob.
static int ReadBlock(int fd, const struct mtd_info_user *mi, uint64_t off, unsigned char *dat, unsigned char *oob)
{
    if (!IsNand(mi)) return pread(fd, dat, mi->erasesize, (off_t)off) == (ssize_t)mi->erasesize ? 0 : -1;
    struct mtd_read_req req;
    memset(&req, 0, sizeof req);
    req.start = off;
    req.len = mi->erasesize;
    req.ooblen = (uint64_t)(mi->erasesize / mi->writesize) * mi->oobsize;
    req.usr_data = (uintptr_t)dat;
    req.usr_oob = (uintptr_t)oob;
    req.mode = MTD_OPS_RAW;
    return ioctl(fd, MEMREAD, &req) < 0 ? -1 : 0;
}

static int Save(const char *dev, const char *path)
{
    int fd = open(dev, O_RDONLY);
    if (fd < 0) return Fail("cannot open", dev);
    struct mtd_info_user mi;
    if (ioctl(fd, MEMGETINFO, &mi) < 0) return Fail("no MTD device:", dev);
    struct Header h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, kMagic, sizeof h.magic);
    h.type = mi.type;
    h.eraseSize = mi.erasesize;
    h.size = mi.size;
    if (IsNand(&mi)) {
        h.unit = mi.writesize;
        h.oobPerUnit = mi.oobsize;
    } else {
        h.unit = mi.erasesize % 4096 == 0 ? 4096 : mi.erasesize;
        h.oobPerUnit = 0;
    }
    uint32_t units = mi.erasesize / h.unit;
    unsigned char *dat = malloc(mi.erasesize);
    unsigned char *oob = malloc((size_t)units * h.oobPerUnit + 1);
    FILE *out = OpenStream(path, "wb");
    if (!dat || !oob) return Fail("out of memory for", dev);
    if (!out || Put(out, &h, sizeof h) < 0) return Fail("cannot write", path);
    const char *sep = "";
    for (uint64_t off = 0; off < mi.size; off += mi.erasesize) {
        int bad = BlockIsBad(fd, &mi, off);
        if (bad < 0) return Fail("cannot read the bad-block state of", dev);
        if (bad) {
            printf("%s%llu", sep, (unsigned long long)(off / mi.erasesize));
            sep = ",";
            continue;
        }
        if (ReadBlock(fd, &mi, off, dat, oob) < 0) return Fail("cannot read", dev);
        for (uint32_t u = 0; u < units; ++u) {
            const unsigned char *d = dat + (size_t)u * h.unit;
            const unsigned char *o = oob + (size_t)u * h.oobPerUnit;
            if (AllErased(d, h.unit) && AllErased(o, h.oobPerUnit)) continue;
            uint64_t at = off + (uint64_t)u * h.unit;
            if (Put(out, &at, sizeof at) < 0 || Put(out, d, h.unit) < 0 || Put(out, o, h.oobPerUnit) < 0)
                return Fail("cannot write", path);
        }
    }
    printf("\n");
    if (fflush(out) != 0 || fsync(fileno(out)) < 0 || fclose(out) != 0) return Fail("cannot write", path);
    close(fd);
    return 0;
}

static int WriteUnit(int fd, const struct Header *h, uint64_t at, unsigned char *d, unsigned char *o)
{
    if (h->oobPerUnit == 0) return pwrite(fd, d, h->unit, (off_t)at) == (ssize_t)h->unit ? 0 : -1;
    struct mtd_write_req req;
    memset(&req, 0, sizeof req);
    req.start = at;
    req.len = h->unit;
    req.ooblen = h->oobPerUnit;
    req.usr_data = (uintptr_t)d;
    req.usr_oob = (uintptr_t)o;
    req.mode = MTD_OPS_RAW;
    return ioctl(fd, MEMWRITE, &req) < 0 ? -1 : 0;
}

static int Load(const char *dev, const char *path)
{
    FILE *in = OpenStream(path, "rb");
    if (!in) return Fail("cannot open", path);
    int fd = open(dev, O_RDWR);
    if (fd < 0) return Fail("cannot open", dev);
    struct mtd_info_user mi;
    if (ioctl(fd, MEMGETINFO, &mi) < 0) return Fail("no MTD device:", dev);
    struct Header h;
    errno = 0;
    if (Get(in, &h, sizeof h) < 0 || memcmp(h.magic, kMagic, sizeof h.magic) != 0)
        return Fail("not a saved flash:", path);
    if (h.type != mi.type || h.size != mi.size || h.eraseSize != mi.erasesize ||
        (IsNand(&mi) && (h.unit != mi.writesize || h.oobPerUnit != mi.oobsize))) {
        errno = 0;
        return Fail("saved from another chip than", dev);
    }
    unsigned char *d = malloc(h.unit);
    unsigned char *o = malloc(h.oobPerUnit + 1);
    if (!d || !o) return Fail("out of memory for", dev);
    unsigned long long n = 0;
    for (;;) {
        uint64_t at;
        size_t got = fread(&at, 1, sizeof at, in);
        if (got == 0 && feof(in)) break;
        errno = 0;
        if (got != sizeof at || Get(in, d, h.unit) < 0 || Get(in, o, h.oobPerUnit) < 0 || at % h.unit != 0 ||
            at >= h.size)
            return Fail("truncated or damaged:", path);
        if (WriteUnit(fd, &h, at, d, o) < 0) return Fail("cannot write", dev);
        ++n;
    }
    close(fd);
    fclose(in);
    printf("%llu\n", n);
    return 0;
}

// Reads len bytes of the partition's content from logical offset 0, skipping
// bad blocks as a bad-block-skipping writer does.
static int ReadSkippingBad(int fd, const struct mtd_info_user *mi, unsigned char *buf, uint64_t len)
{
    uint64_t done = 0;
    for (uint64_t off = 0; done < len && off < mi->size; off += mi->erasesize) {
        int bad = BlockIsBad(fd, mi, off);
        if (bad < 0) return -1;
        if (bad) continue;
        uint64_t n = len - done < mi->erasesize ? len - done : mi->erasesize;
        if (pread(fd, buf + done, n, (off_t)off) != (ssize_t)n) return -1;
        done += n;
    }
    return done == len ? 0 : -1;
}

static int OpenPartition(const char *dev, struct mtd_info_user *mi)
{
    int fd = open(dev, O_RDONLY);
    if (fd < 0) return -1;
    if (ioctl(fd, MEMGETINFO, mi) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int FsType(const char *dev)
{
    struct mtd_info_user mi;
    int fd = OpenPartition(dev, &mi);
    if (fd < 0) return Fail("cannot open", dev);
    unsigned char head[4];
    const char *type = "none";
    if (ReadSkippingBad(fd, &mi, head, sizeof head) == 0) {
        if (memcmp(head, "hsqs", 4) == 0)
            type = "squashfs";
        else if (head[0] == 0x85 && head[1] == 0x19)
            type = "jffs2";
    }
    close(fd);
    printf("%s\n", type);
    return 0;
}

static int Extract(const char *dev, const char *path)
{
    struct mtd_info_user mi;
    int fd = OpenPartition(dev, &mi);
    if (fd < 0) return Fail("cannot open", dev);
    unsigned char sb[96];
    errno = 0;
    if (ReadSkippingBad(fd, &mi, sb, sizeof sb) < 0 || memcmp(sb, "hsqs", 4) != 0)
        return Fail("no squashfs image on", dev);
    uint64_t used;
    memcpy(&used, sb + 40, sizeof used);  // bytes_used, little-endian like the guest
    uint64_t len = (used + 4095) / 4096 * 4096;
    if (used == 0 || len > mi.size) return Fail("implausible squashfs size on", dev);
    unsigned char *buf = malloc(len);
    if (!buf) return Fail("out of memory for", dev);
    if (ReadSkippingBad(fd, &mi, buf, len) < 0) return Fail("cannot read", dev);
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || FullWrite(out, buf, len) < 0 || close(out) < 0) return Fail("cannot write", path);
    close(fd);
    free(buf);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "save") == 0) return Save(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "load") == 0) return Load(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "fstype") == 0) return FsType(argv[2]);
    if (argc == 4 && strcmp(argv[1], "extract") == 0) return Extract(argv[2], argv[3]);
    fprintf(stderr, "usage: vrec_flash save|load DEV FILE | fstype DEV | extract DEV FILE\n");
    return 2;
}
