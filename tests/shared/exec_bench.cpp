// Collecting a child's output: exec_iobuf_cb against a callback that only
// counts bytes, on the same 16 MiB of text read from the same child.  The
// collection must grow linearly, so the two stay close.  And logging it, as
// the installer does, with and without a password to mask.
//
//   exec_bench --benchmark_min_time=3
#include "shared/exec.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t output_size = 16 << 20;

// A file of `output_size` bytes of text lines, removed at exit.
class text_file {
public:
	text_file()
	{
		char tmpl[] = "/tmp/exec_bench.XXXXXX";
		int fd = mkstemp(tmpl);
		if (fd == -1) {
			perror("mkstemp");
			exit(1);
		}
		path_ = tmpl;
		std::string text;
		for (int i = 0; text.size() < output_size; i++)
			text += "line " + std::to_string(i) + " of the child's output\n";
		text.resize(output_size);
		if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
			perror("write");
			exit(1);
		}
		close(fd);
	}
	~text_file() { unlink(path_.c_str()); }

	const char *path() const { return path_.c_str(); }

private:
	std::string path_;
};

const text_file &
output()
{
	static text_file file;
	return file;
}

int
count_cb(char * /* buf */, ssize_t buflen, int /* fd */, void *arg)
{
	*static_cast<size_t *>(arg) += static_cast<size_t>(buflen);
	return 0;
}

const char *bench_password;

size_t
bench_passwords(const char *out[], size_t max)
{
	if (bench_password == nullptr || max == 0)
		return 0;
	out[0] = bench_password;
	return 1;
}

// The output handed to cb, with a password held or none: counted, as a
// callback that streams it on (the install's) spends nothing of its own and
// masks nothing, or logged chunk by chunk as the installer logs a script's
// output, masked wherever the password stands.
void
BM_output(benchmark::State &state, exec_cb cb, const char *password)
{
	const char *argv[] = {"/bin/cat", output().path(), nullptr};
	bench_password = password;
	exec_set_secrets(bench_passwords);
	for (auto _ : state) {
		size_t n = 0;
		if (exec(argv, cb, &n) != 0 || (cb == count_cb && n != output_size)) {
			state.SkipWithError("output not read whole");
			break;
		}
	}
	exec_set_secrets(nullptr);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_size));
}

// Buffers large enough for everything, as a caller that wants the whole
// output has, reused from one run to the next.
class collect_buffer {
public:
	explicit collect_buffer(size_t size) : size_(size)
	{
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			perror("mmap");
			exit(1);
		}
		data_ = static_cast<char *>(p);
		memset(data_, 0, size); /* a reused buffer: no first-touch faults in the runs */
	}
	~collect_buffer() { munmap(data_, size_); }

	char *data() const { return data_; }
	ssize_t size() const { return static_cast<ssize_t>(size_); }

	// Left out of the child: each fork write-protects the parent's pages,
	// and on some machines the faults that follow cost more than the
	// collection itself.
	void keep_from_child() const { madvise(data_, size_, MADV_DONTFORK); }

private:
	char *data_;
	size_t size_;
};

// Kept from the child, the buffer shows the collection's own cost; left in
// it, the page faults that follow each fork too.
void
BM_collect_iobuf(benchmark::State &state, bool keep_from_child)
{
	const char *argv[] = {"/bin/cat", output().path(), nullptr};
	collect_buffer out(output_size + 1), err(4096);
	if (keep_from_child) {
		out.keep_from_child();
		err.keep_from_child();
	}
	for (auto _ : state) {
		out.data()[0] = err.data()[0] = '\0';
		struct _exec_iobuf io = {out.data(), err.data(), 0, 0, out.size(), err.size()};
		if (exec(argv, exec_iobuf_cb, &io) != 0 || io.out_len != static_cast<ssize_t>(output_size)) {
			state.SkipWithError("output not collected whole");
			break;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_size));
}

} // namespace

BENCHMARK_CAPTURE(BM_output, count, count_cb, nullptr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_output, count_password_held, count_cb, "Xq7!vR2#p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_output, log, exec_syslog_cb, nullptr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_output, log_password_held, exec_syslog_cb, "Xq7!vR2#p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The worst a script can do: the password in each of its lines.
BENCHMARK_CAPTURE(BM_output, log_password_in_every_line, exec_syslog_cb, "output")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_collect_iobuf, kept_from_child, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_collect_iobuf, forked_pages, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
