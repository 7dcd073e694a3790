/*
 * libgeom's snapshot of the GEOM tree.  The kernel describes the tree as XML
 * in the sysctl "kern.geom.confxml"; expat reads it into the records of
 * geom.h.  The document looks like this:
 *
 *   <mesh>
 *     <class id="0xfffff80003a1c000">
 *       <name>DISK</name>
 *       <config>...</config>                    class pairs, rarely present
 *       <geom id="0xfffff80003a1d100">
 *         <class ref="0xfffff80003a1c000"/>     the class around it
 *         <name>ada0</name>
 *         <rank>1</rank>
 *         <config>...</config>
 *         <consumer id="0xfffff80003a1e200">
 *           <geom ref="0xfffff80003a1d100"/>    the geom around it
 *           <provider ref="0x..."/>             absent when not attached
 *           <mode>r1w1e1</mode>
 *           <config>...</config>
 *         </consumer>
 *         <provider id="0xfffff80003a1f300">
 *           <geom ref="0xfffff80003a1d100"/>    the geom around it
 *           <mode>r0w0e0</mode>
 *           <name>ada0</name>
 *           <mediasize>500107862016</mediasize>
 *           <sectorsize>512</sectorsize>
 *           <stripesize>4096</stripesize>
 *           <stripeoffset>0</stripeoffset>
 *           <config>
 *             <fwheads>16</fwheads>                 one element per pair:
 *             <descr>WDC WD5000LPLX-60ZNTT1</descr>  name and value
 *           </config>
 *         </provider>
 *       </geom>
 *     </class>
 *   </mesh>
 *
 * How it is read:
 * - ids are non-zero hexadecimal numbers ("0x" optional), unique in the
 *   document; they become lg_id.
 * - A consumer's provider ref may name a provider defined further down, so
 *   attachments are resolved once the whole document is read; one naming no
 *   provider is an error.  The class and geom refs must name the record around
 *   them, since that is the list the record is kept in.
 * - Text is taken without the white space around it.  Numbers are decimal and
 *   must fit their field; a number left out reads 0, a mode left out null.
 * - A class, geom or provider needs a name: the walks compare names.
 * - A config pair is any element inside <config>; an empty one has lg_val null.
 * - Elements not named here are skipped with everything inside them.
 * Anything else wrong makes the whole snapshot fail with EINVAL.
 */
#include "platform/geom.h"

#include "platform/geom_xml.h"
#include "platform/sysctl.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

/* queue.h has no tail insert; keep the last element to stay in document order. */
#define GEOM_LIST_APPEND(head, tail, elm, field) do {			\
	if ((tail) == nullptr)						\
		LIST_INSERT_HEAD((head), (elm), field);			\
	else								\
		LIST_INSERT_AFTER((tail), (elm), field);		\
	(tail) = (elm);							\
} while (0)

namespace {

constexpr const char *GEOM_CONFXML = "kern.geom.confxml";
/* expat takes an int length: feed it pieces of this size. */
constexpr size_t GEOM_XML_CHUNK = 1 << 20;
/* On a live kernel the tree can grow between the size query and the read. */
constexpr int GEOM_SYSCTL_TRIES = 4;
constexpr size_t GEOM_SYSCTL_SLACK = 4096;

enum class node {
	mesh, cls, geom, consumer, provider, config, pair, text,
	class_ref, geom_ref, provider_ref, skip,
};

enum class field {
	none, class_name, geom_name, geom_rank, consumer_mode, provider_name,
	provider_mode, mediasize, sectorsize, stripesize, stripeoffset,
};

struct element_row {
	node parent;
	std::string_view name;
	node kind;
	field what;
};

/* What an element means where it stands; anything not listed is skipped. */
constexpr element_row elements[] = {
	{node::mesh, "class", node::cls, field::none},
	{node::cls, "name", node::text, field::class_name},
	{node::cls, "config", node::config, field::none},
	{node::cls, "geom", node::geom, field::none},
	{node::geom, "class", node::class_ref, field::none},
	{node::geom, "name", node::text, field::geom_name},
	{node::geom, "rank", node::text, field::geom_rank},
	{node::geom, "config", node::config, field::none},
	{node::geom, "consumer", node::consumer, field::none},
	{node::geom, "provider", node::provider, field::none},
	{node::consumer, "geom", node::geom_ref, field::none},
	{node::consumer, "provider", node::provider_ref, field::none},
	{node::consumer, "mode", node::text, field::consumer_mode},
	{node::consumer, "config", node::config, field::none},
	{node::provider, "geom", node::geom_ref, field::none},
	{node::provider, "mode", node::text, field::provider_mode},
	{node::provider, "name", node::text, field::provider_name},
	{node::provider, "mediasize", node::text, field::mediasize},
	{node::provider, "sectorsize", node::text, field::sectorsize},
	{node::provider, "stripesize", node::text, field::stripesize},
	{node::provider, "stripeoffset", node::text, field::stripeoffset},
	{node::provider, "config", node::config, field::none},
};

const element_row *
element_find(node parent, std::string_view name)
{
	for (const auto &row : elements)
		if (row.parent == parent && row.name == name)
			return &row;
	return nullptr;
}

/* The records are C memory: geom_deletetree frees them with free(). */
template <typename T>
T *
record_new()
{
	return static_cast<T *>(calloc(1, sizeof(T)));	/* zero: empty lists */
}

char *
text_dup(std::string_view s)
{
	auto *p = static_cast<char *>(malloc(s.size() + 1));
	if (p == nullptr)
		return nullptr;
	/* An empty element's text may point nowhere. */
	if (!s.empty())
		memcpy(p, s.data(), s.size());
	p[s.size()] = '\0';
	return p;
}

std::string_view
text_trim(std::string_view s)
{
	constexpr std::string_view space = " \t\r\n";
	size_t first = s.find_first_not_of(space);
	if (first == std::string_view::npos)
		return {};
	return s.substr(first, s.find_last_not_of(space) - first + 1);
}

template <typename T>
bool
number_parse(std::string_view s, T *out)
{
	T v{};
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	if (ec != std::errc() || end != s.data() + s.size())
		return false;
	if constexpr (std::is_signed_v<T>) {
		if (v < 0)
			return false;
	}
	*out = v;
	return true;
}

bool
id_parse(const char *s, uintptr_t *out)
{
	std::string_view v(s);
	if (v.starts_with("0x") || v.starts_with("0X"))
		v.remove_prefix(2);
	uintptr_t id = 0;
	auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id, 16);
	if (ec != std::errc() || end != v.data() + v.size() || id == 0)
		return false;
	*out = id;
	return true;
}

const char *
attribute(const XML_Char **atts, std::string_view name)
{
	for (; atts[0] != nullptr; atts += 2)
		if (name == atts[0])
			return atts[1];
	return nullptr;
}

void
config_free(gconf *conf)
{
	gconfig *gc, *tmp;
	LIST_FOREACH_SAFE(gc, conf, lg_config, tmp) {
		free(gc->lg_name);
		free(gc->lg_val);
		free(gc);
	}
	LIST_INIT(conf);
}

struct attachment {
	gconsumer *consumer;
	uintptr_t provider;
};

/*
 * The document being read.  Each record is linked into the mesh as soon as
 * it is allocated, so geom_deletetree frees whatever a failure leaves.
 */
struct geom_parse {
	gmesh *mesh;
	XML_Parser parser;
	int error = 0;
	std::vector<node> stack;	/* one entry per open element */
	field what = field::none;	/* the open text element */
	std::string pair_name;		/* the open config pair */
	std::string text;

	gclass *cls = nullptr;
	ggeom *geom = nullptr;
	gconsumer *consumer = nullptr;
	gprovider *provider = nullptr;
	gconf *conf = nullptr;
	bool attached = false;		/* the open consumer named its provider */

	gclass *class_tail = nullptr;
	ggeom *geom_tail = nullptr;
	gconsumer *consumer_tail = nullptr;
	gprovider *provider_tail = nullptr;
	gconfig *conf_tail = nullptr;

	std::vector<gident> idents;
	std::unordered_map<uintptr_t, size_t> by_id;
	std::vector<attachment> attachments;

	geom_parse(gmesh *m, XML_Parser p) : mesh(m), parser(p) {}

	/* The first failure is the one reported; expat stops at once. */
	void
	fail(int e)
	{
		if (error != 0)
			return;
		error = e;
		XML_StopParser(parser, XML_FALSE);
	}

	void
	identify(const XML_Char **atts, void *ptr, gelem what_is, void **lg_id)
	{
		const char *s = attribute(atts, "id");
		uintptr_t id;
		if (s == nullptr || !id_parse(s, &id) || !by_id.emplace(id, idents.size()).second)
			return fail(EINVAL);
		*lg_id = reinterpret_cast<void *>(id);
		idents.push_back({*lg_id, ptr, what_is});
	}

	/* A class or geom ref may only name the record the element sits in. */
	void
	ref_check(const XML_Char **atts, void *owner)
	{
		const char *s = attribute(atts, "ref");
		uintptr_t id;
		if (s == nullptr || !id_parse(s, &id) || reinterpret_cast<void *>(id) != owner)
			fail(EINVAL);
	}

	void
	class_open(const XML_Char **atts)
	{
		auto *gc = record_new<gclass>();
		if (gc == nullptr)
			return fail(ENOMEM);
		GEOM_LIST_APPEND(&mesh->lg_class, class_tail, gc, lg_class);
		cls = gc;
		geom_tail = nullptr;
		identify(atts, gc, ISCLASS, &gc->lg_id);
	}

	void
	geom_open(const XML_Char **atts)
	{
		auto *gg = record_new<ggeom>();
		if (gg == nullptr)
			return fail(ENOMEM);
		GEOM_LIST_APPEND(&cls->lg_geom, geom_tail, gg, lg_geom);
		gg->lg_class = cls;
		geom = gg;
		consumer_tail = nullptr;
		provider_tail = nullptr;
		identify(atts, gg, ISGEOM, &gg->lg_id);
	}

	void
	consumer_open(const XML_Char **atts)
	{
		auto *cp = record_new<gconsumer>();
		if (cp == nullptr)
			return fail(ENOMEM);
		GEOM_LIST_APPEND(&geom->lg_consumer, consumer_tail, cp, lg_consumer);
		cp->lg_geom = geom;
		consumer = cp;
		attached = false;
		identify(atts, cp, ISCONSUMER, &cp->lg_id);
	}

	void
	provider_open(const XML_Char **atts)
	{
		auto *pp = record_new<gprovider>();
		if (pp == nullptr)
			return fail(ENOMEM);
		GEOM_LIST_APPEND(&geom->lg_provider, provider_tail, pp, lg_provider);
		pp->lg_geom = geom;
		provider = pp;
		identify(atts, pp, ISPROVIDER, &pp->lg_id);
	}

	/* Resolved in finish(): the provider may come later in the document. */
	void
	provider_ref(const XML_Char **atts)
	{
		const char *s = attribute(atts, "ref");
		uintptr_t id;
		if (attached || s == nullptr || !id_parse(s, &id))
			return fail(EINVAL);
		attachments.push_back({consumer, id});
		attached = true;
	}

	void
	config_open(node owner)
	{
		switch (owner) {
		case node::cls: conf = &cls->lg_config; break;
		case node::geom: conf = &geom->lg_config; break;
		case node::consumer: conf = &consumer->lg_config; break;
		default: conf = &provider->lg_config; break;
		}
		/* A second <config> in the same record goes on after the first. */
		conf_tail = LIST_FIRST(conf);
		while (conf_tail != nullptr && LIST_NEXT(conf_tail, lg_config) != nullptr)
			conf_tail = LIST_NEXT(conf_tail, lg_config);
	}

	void
	pair_close()
	{
		auto *gc = record_new<gconfig>();
		if (gc == nullptr)
			return fail(ENOMEM);
		GEOM_LIST_APPEND(conf, conf_tail, gc, lg_config);
		std::string_view val = text_trim(text);
		if ((gc->lg_name = text_dup(pair_name)) == nullptr ||
		    (!val.empty() && (gc->lg_val = text_dup(val)) == nullptr))
			fail(ENOMEM);
	}

	void
	text_set(char **to, std::string_view val)
	{
		free(*to);
		if ((*to = text_dup(val)) == nullptr)
			fail(ENOMEM);
	}

	template <typename T>
	void
	number_set(T *to, std::string_view val)
	{
		if (!number_parse(val, to))
			fail(EINVAL);
	}

	void
	text_close()
	{
		std::string_view val = text_trim(text);
		switch (what) {
		case field::class_name: text_set(&cls->lg_name, val); break;
		case field::geom_name: text_set(&geom->lg_name, val); break;
		case field::geom_rank: number_set(&geom->lg_rank, val); break;
		case field::consumer_mode: text_set(&consumer->lg_mode, val); break;
		case field::provider_name: text_set(&provider->lg_name, val); break;
		case field::provider_mode: text_set(&provider->lg_mode, val); break;
		case field::mediasize: number_set(&provider->lg_mediasize, val); break;
		case field::sectorsize: number_set(&provider->lg_sectorsize, val); break;
		case field::stripesize: number_set(&provider->lg_stripesize, val); break;
		case field::stripeoffset: number_set(&provider->lg_stripeoffset, val); break;
		case field::none: break;
		}
	}

	void
	start(std::string_view name, const XML_Char **atts)
	{
		if (stack.empty()) {
			if (name != "mesh")
				return fail(EINVAL);
			stack.push_back(node::mesh);
			return;
		}
		node top = stack.back();
		node kind = node::skip;
		if (top == node::config) {
			kind = node::pair;
			pair_name = name;
			text.clear();
		} else if (const element_row *row = element_find(top, name)) {
			kind = row->kind;
			switch (kind) {
			case node::cls: class_open(atts); break;
			case node::geom: geom_open(atts); break;
			case node::consumer: consumer_open(atts); break;
			case node::provider: provider_open(atts); break;
			case node::config: config_open(top); break;
			case node::class_ref: ref_check(atts, cls->lg_id); break;
			case node::geom_ref: ref_check(atts, geom->lg_id); break;
			case node::provider_ref: provider_ref(atts); break;
			case node::text:
				what = row->what;
				text.clear();
				break;
			default: break;
			}
		}
		stack.push_back(kind);
	}

	void
	end()
	{
		node kind = stack.back();
		stack.pop_back();
		switch (kind) {
		case node::text: text_close(); break;
		case node::pair: pair_close(); break;
		case node::cls:
			if (cls->lg_name == nullptr)
				fail(EINVAL);
			cls = nullptr;
			break;
		case node::geom:
			if (geom->lg_name == nullptr)
				fail(EINVAL);
			geom = nullptr;
			break;
		case node::provider:
			if (provider->lg_name == nullptr)
				fail(EINVAL);
			provider = nullptr;
			break;
		case node::consumer: consumer = nullptr; break;
		default: break;
		}
	}

	void
	characters(std::string_view s)
	{
		if (!stack.empty() && (stack.back() == node::text || stack.back() == node::pair))
			text.append(s);
	}

	/* Attach consumers to providers and hand over the id table. */
	int
	finish()
	{
		std::unordered_map<gprovider *, gconsumer *> tails;
		for (const auto &a : attachments) {
			auto it = by_id.find(a.provider);
			if (it == by_id.end() || idents[it->second].lg_what != ISPROVIDER)
				return EINVAL;
			auto *pp = static_cast<gprovider *>(idents[it->second].lg_ptr);
			a.consumer->lg_provider = pp;
			gconsumer *&tail = tails[pp];
			GEOM_LIST_APPEND(&pp->lg_consumers, tail, a.consumer, lg_consumers);
		}
		auto *table = static_cast<gident *>(calloc(idents.size() + 1, sizeof(gident)));
		if (table == nullptr)
			return ENOMEM;
		std::copy(idents.begin(), idents.end(), table);
		mesh->lg_ident = table;
		return 0;
	}
};

/*
 * expat calls back through C frames: no exception may cross them.  After a
 * stop expat may still deliver a callback or two; they are ignored.
 */
void XMLCALL
on_start(void *data, const XML_Char *name, const XML_Char **atts)
{
	auto *p = static_cast<geom_parse *>(data);
	if (p->error != 0)
		return;
	try {
		p->start(name, atts);
	} catch (const std::bad_alloc &) {
		p->fail(ENOMEM);
	}
}

void XMLCALL
on_end(void *data, const XML_Char *)
{
	auto *p = static_cast<geom_parse *>(data);
	if (p->error == 0)
		p->end();
}

void XMLCALL
on_text(void *data, const XML_Char *s, int len)
{
	auto *p = static_cast<geom_parse *>(data);
	if (p->error != 0)
		return;
	try {
		p->characters(std::string_view(s, static_cast<size_t>(len)));
	} catch (const std::bad_alloc &) {
		p->fail(ENOMEM);
	}
}

using parser_ptr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

int
geom_xml_build(const char *xml, size_t len, gmesh *gmp)
{
	parser_ptr parser(XML_ParserCreate(nullptr), XML_ParserFree);
	if (parser == nullptr)
		return ENOMEM;
	geom_parse p(gmp, parser.get());
	XML_SetUserData(parser.get(), &p);
	XML_SetElementHandler(parser.get(), on_start, on_end);
	XML_SetCharacterDataHandler(parser.get(), on_text);

	size_t off = 0;
	do {
		size_t n = std::min(len - off, GEOM_XML_CHUNK);
		int last = off + n == len;
		if (XML_Parse(parser.get(), xml + off, static_cast<int>(n), last) != XML_STATUS_OK) {
			if (p.error != 0)
				return p.error;
			return XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY ? ENOMEM : EINVAL;
		}
		off += n;
	} while (off < len);
	return p.finish();
}

int
sysctl_error()
{
	return errno != 0 ? errno : EIO;
}

/* geom_gettree less the errno. */
int
geom_gettree_sysctl(struct gmesh *gmp)
{
	LIST_INIT(&gmp->lg_class);
	gmp->lg_ident = nullptr;
	for (int i = 0; i < GEOM_SYSCTL_TRIES; i++) {
		size_t size = 0;
		if (sysctlbyname(GEOM_CONFXML, nullptr, &size, nullptr, 0) != 0)
			return sysctl_error();
		size += GEOM_SYSCTL_SLACK;
		std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(size)), free);
		if (buf == nullptr)
			return ENOMEM;
		if (sysctlbyname(GEOM_CONFXML, buf.get(), &size, nullptr, 0) != 0) {
			if (errno == ENOMEM)
				continue;
			return sysctl_error();
		}
		/* The value carries its terminating zero byte; the XML ends before it. */
		return geom_xml_tree(buf.get(), strnlen(buf.get(), size), gmp);
	}
	return ENOMEM;
}

} // namespace

int
geom_xml_tree(const char *xml, size_t len, struct gmesh *gmp)
{
	LIST_INIT(&gmp->lg_class);
	gmp->lg_ident = nullptr;
	int error;
	try {
		error = geom_xml_build(xml, len, gmp);
	} catch (const std::bad_alloc &) {
		error = ENOMEM;
	}
	if (error != 0)
		geom_deletetree(gmp);
	return error;
}

int
geom_gettree(struct gmesh *gmp)
{
	/* Callers log the failure with %m: errno tells the same as the result. */
	int error = geom_gettree_sysctl(gmp);
	if (error != 0)
		errno = error;
	return error;
}

void
geom_deletetree(struct gmesh *gmp)
{
	gclass *cl, *cl_tmp;
	ggeom *gp, *gp_tmp;
	gconsumer *cp, *cp_tmp;
	gprovider *pp, *pp_tmp;

	LIST_FOREACH_SAFE(cl, &gmp->lg_class, lg_class, cl_tmp) {
		LIST_FOREACH_SAFE(gp, &cl->lg_geom, lg_geom, gp_tmp) {
			LIST_FOREACH_SAFE(cp, &gp->lg_consumer, lg_consumer, cp_tmp) {
				free(cp->lg_mode);
				config_free(&cp->lg_config);
				free(cp);
			}
			LIST_FOREACH_SAFE(pp, &gp->lg_provider, lg_provider, pp_tmp) {
				free(pp->lg_name);
				free(pp->lg_mode);
				config_free(&pp->lg_config);
				free(pp);
			}
			free(gp->lg_name);
			config_free(&gp->lg_config);
			free(gp);
		}
		free(cl->lg_name);
		config_free(&cl->lg_config);
		free(cl);
	}
	free(gmp->lg_ident);
	LIST_INIT(&gmp->lg_class);
	gmp->lg_ident = nullptr;
}
