/*
 * What the installer's log shows of a child's output where the program holds
 * a password: the password, and each form in which a shell, a JSON writer or
 * a URL encoder writes it, replaced by a mask.  exec makes one masker a run
 * and hands it every line it logs of that run; nothing else uses it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* What the log shows in place of a password: in an output line, and in the argument log. */
inline constexpr char EXEC_MASK[] = "********";

/*
 * The texts that stand for the password in a tool's output, each once, the
 * password itself first:
 *   - shell single quoting: a quote as '\'' or as '"'"';
 *   - backslash escaping: printf %q's and quotemeta's;
 *   - inside $'...': backslash escapes, control bytes by name, the rest of the
 *     control bytes and the bytes above ASCII in octal or hex (or, as a
 *     UTF-8 locale keeps them, the latter as they are);
 *   - a JSON string: \" \\ and / or \/, control bytes escaped, letters above
 *     ASCII kept or as \uXXXX in either case (a pair of them beyond the
 *     Basic Multilingual Plane; each byte alone, read as Latin-1, too);
 *   - percent-encoding: hex digits in either case, a blank as %20 or +,
 *     "/" or "!'()*" left as they are or not.
 */
std::vector<std::string> exec_mask_forms(std::string_view password);

/*
 * The masker of one run.  Each occurrence of a form is replaced by the mask,
 * a run of overlapping or adjacent ones by one mask.  The two streams are
 * searched each alone and as one text in the order they were read, so that a
 * form cut between two reads, also of different streams, is masked in each
 * line where its bytes stand: the end of what was read that could begin one
 * is kept back until the next read shows whether it does.
 */
/* A form with its matching table: fail[i], the longest proper beginning of text[0..i] that also ends it. */
struct exec_mask_form {
	std::string text;
	std::vector<uint32_t> fail;
};

class exec_masker {
public:
	/* Where a line goes, as "label: text". */
	using sink = void (*)(const char *label, const char *text);

	exec_masker(const std::vector<std::string_view> &passwords, sink emit);
	exec_masker(const exec_masker &) = delete;
	exec_masker &operator=(const exec_masker &) = delete;

	bool empty() const { return forms_.empty(); }

	/* text, whole, masked. */
	std::string mask(std::string_view text) const;

	/*
	 * A chunk of stream fd (1 or 2), read after every chunk handed in before:
	 * sends what can be shown of it now, less an end kept back, and what it
	 * shows of an end kept back before.
	 */
	void chunk(const char *label, int fd, const char *text);

	/* Sends whatever is kept back: the run's output has ended. */
	void flush();

private:
	bool clean(std::string_view text) const;
	size_t begun(std::string_view text) const;
	void send(int stream, size_t count);

	std::vector<exec_mask_form> forms_;
	sink emit_;

	/* What is kept back, in the order read: each byte, its stream (0 or 1) and whether a form covers it. */
	std::string bytes_;
	std::vector<uint8_t> stream_;
	std::vector<char> cover_;
	std::string label_[2];
	size_t held_[2] = {0, 0};
	/* How many of the last bytes kept back begin a form: each stream's alone, and both as read. */
	size_t own_[2] = {0, 0};
	size_t merged_ = 0;
	/* Reused from line to line. */
	std::string view_, line_;
	std::vector<char> shown_;
	std::vector<size_t> earlier_;
};
