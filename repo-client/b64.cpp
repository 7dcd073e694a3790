#include "repo-client/b64.h"

#include "repo-client/util.h"

namespace {

constexpr unsigned char B64_NONE = 64;

} // namespace

/* "A"-"Z" 0-25, "a"-"z" 26-51, "0"-"9" 52-61, "+" 62, "/" 63. */
const unsigned char b64dec[256] = {
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 62, 64, 64, 64, 63,
	52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 64, 64, 64, 64, 64, 64,
	64,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14,
	15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 64, 64, 64, 64, 64,
	64, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
	41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
	64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
};

int
b64_decode(const char *in, size_t len, unsigned char **out, size_t *outlen)
{
	if (in == nullptr)
		return -1;
	const auto *src = reinterpret_cast<const unsigned char *>(in);

	size_t run = 0;
	while (run < len && b64dec[src[run]] < B64_NONE)
		run++;

	size_t size = (run + 3) / 4 * 3;
	if (len >= 1 && src[len - 1] == '=' && size > 0) {
		size--;
		if (len >= 2 && src[len - 2] == '=' && size > 0)
			size--;
	}

	auto *dst = static_cast<unsigned char *>(xcalloc(1, size + 1));
	size_t o = 0;
	auto put = [&](unsigned v) {
		if (o < size)
			dst[o++] = static_cast<unsigned char>(v);
	};

	size_t i = 0;
	for (; run - i >= 4; i += 4) {
		unsigned v = b64dec[src[i]] << 18 | b64dec[src[i + 1]] << 12 |
		    b64dec[src[i + 2]] << 6 | b64dec[src[i + 3]];
		put(v >> 16);
		put(v >> 8 & 0xff);
		put(v & 0xff);
	}
	/* A final group of three gives two bytes, of two one; one alone is dropped. */
	if (run - i >= 2) {
		unsigned v = b64dec[src[i]] << 18 | b64dec[src[i + 1]] << 12;
		if (run - i == 3)
			v |= b64dec[src[i + 2]] << 6;
		put(v >> 16);
		if (run - i == 3)
			put(v >> 8 & 0xff);
	}

	*out = dst;
	*outlen = size;
	return 0;
}
