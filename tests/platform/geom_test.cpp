/*
 * libgeom's snapshot: the fixtures under data/geom read as trees, the refs
 * between them resolve, and every bad document fails whole without leaks
 * (the sanitizer build checks the leaks).
 */
#include "platform/geom.h"
#include "platform/geom_xml.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

/* The snapshot under test, freed whatever the test does. */
struct tree {
	// Value-initialised, so the class list and the ident pointer start out null and the destructor
	// can run geom_deletetree even on a mesh that was never parsed.
	gmesh mesh{};
	tree() = default;
	// A copy would point at the same records, and both destructors would free them.
	tree(const tree &) = delete;
	tree &operator=(const tree &) = delete;
	~tree() { geom_deletetree(&mesh); }

	int
	parse(const std::string &xml)
	{
		// Gives 0 or an errno value such as EINVAL. The length goes along with the pointer, so the
		// text is not measured by a terminating null.
		return geom_xml_tree(xml.data(), xml.size(), &mesh);
	}

	bool
	empty() const
	{
		// Both halves count: a parsed mesh without classes still owns an ident table, so it is not
		// empty in this sense.
		return LIST_EMPTY(&mesh.lg_class) && mesh.lg_ident == nullptr;
	}
};

std::string
fixture(const std::string &name)
{
	// A fixture that cannot be opened comes back as an empty string, which the parser refuses with
	// EINVAL, so the caller's ASSERT on the parse reports it.
	std::ifstream in(std::string(GEOM_FIXTURES) + "/" + name, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

gclass *
class_find(gmesh *mesh, const char *name)
{
	gclass *cl;
	// The comparison is exact, case included, and the first class of that name wins.
	LIST_FOREACH(cl, &mesh->lg_class, lg_class)
		if (strcmp(cl->lg_name, name) == 0)
			return cl;
	return nullptr;
}

// Searches every geom of the class, since a provider need not carry its geom's name. Null means
// that either the class or the provider is absent; many tests dereference the result at once and
// so rely on the fixture holding that name.
gprovider *
provider_find(gmesh *mesh, const char *cls, const char *name)
{
	gclass *cl = class_find(mesh, cls);
	ggeom *gp;
	gprovider *pp;
	if (cl == nullptr)
		return nullptr;
	LIST_FOREACH(gp, &cl->lg_geom, lg_geom)
		LIST_FOREACH(pp, &gp->lg_provider, lg_provider)
			if (strcmp(pp->lg_name, name) == 0)
				return pp;
	return nullptr;
}

std::vector<std::string>
class_names(gmesh *mesh)
{
	std::vector<std::string> names;
	gclass *cl;
	LIST_FOREACH(cl, &mesh->lg_class, lg_class)
		names.push_back(cl->lg_name);
	return names;
}

std::vector<std::string>
geom_names(gclass *cl)
{
	std::vector<std::string> names;
	ggeom *gp;
	LIST_FOREACH(gp, &cl->lg_geom, lg_geom)
		names.push_back(gp->lg_name);
	return names;
}

using pair_list = std::vector<std::pair<std::string, std::optional<std::string>>>;

pair_list
pairs(gconf *conf)
{
	pair_list out;
	gconfig *gc;
	// A null lg_val becomes nullopt. Building a std::string from it would be undefined, and
	// turning it into an empty string would hide the difference the tests check.
	LIST_FOREACH(gc, conf, lg_config)
		out.emplace_back(gc->lg_name,
		    gc->lg_val != nullptr ? std::optional<std::string>(gc->lg_val) : std::nullopt);
	return out;
}

/* Names of the geoms whose consumers are attached to the provider, in list order. */
std::vector<std::string>
consumer_geoms(gprovider *pp)
{
	std::vector<std::string> names;
	gconsumer *cp;
	// This list is linked through lg_consumers, the provider's side. A geom links its own
	// consumers through lg_consumer, so one consumer can sit on both lists at once; mixing up the
	// two fields walks the wrong list.
	LIST_FOREACH(cp, &pp->lg_consumers, lg_consumers)
		names.push_back(std::string(cp->lg_geom->lg_class->lg_name) + ":" + cp->lg_geom->lg_name);
	return names;
}

TEST(GeomTree, ApplianceClassesAndDisksInDocumentOrder)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("appliance.xml")), 0);
	EXPECT_EQ(class_names(&t.mesh),
	    (std::vector<std::string>{"DISK", "DEV", "PART", "LABEL", "VFS"}));

	gclass *disk = class_find(&t.mesh, "DISK");
	ASSERT_NE(disk, nullptr);
	EXPECT_EQ(geom_names(disk), (std::vector<std::string>{"ada0", "da0", "mmcsd0", "nvd0"}));

	struct row {
		const char *name;
		const char *mode;
		off_t mediasize;
		u_int sectorsize;
		off_t stripesize;
		off_t stripeoffset;
	};
	const row disks[] = {
		{"ada0", "r0w0e0", 500107862016, 512, 4096, 0},
		{"da0", "r1w0e1", 15376318464, 512, 0, 0},
		{"mmcsd0", "r0w0e0", 7818182656, 512, 524288, 0},
		{"nvd0", "r0w0e0", 1000204886016, 512, 0, 0},
	};
	// The geoms are walked in step with the table. The ASSERT in the loop stops on too few geoms
	// before a null is followed, and the check after the loop catches one too many.
	ggeom *gp = LIST_FIRST(&disk->lg_geom);
	for (const row &r : disks) {
		SCOPED_TRACE(r.name);
		ASSERT_NE(gp, nullptr);
		EXPECT_EQ(gp->lg_class, disk);
		EXPECT_EQ(gp->lg_rank, 1u);
		EXPECT_TRUE(LIST_EMPTY(&gp->lg_consumer));
		gprovider *pp = LIST_FIRST(&gp->lg_provider);
		ASSERT_NE(pp, nullptr);
		// Each disk geom has exactly one provider, and its back pointer must lead to the geom that
		// lists it.
		EXPECT_EQ(LIST_NEXT(pp, lg_provider), nullptr);
		EXPECT_EQ(pp->lg_geom, gp);
		EXPECT_STREQ(pp->lg_name, r.name);
		EXPECT_STREQ(pp->lg_mode, r.mode);
		EXPECT_EQ(pp->lg_mediasize, r.mediasize);
		EXPECT_EQ(pp->lg_sectorsize, r.sectorsize);
		EXPECT_EQ(pp->lg_stripesize, r.stripesize);
		EXPECT_EQ(pp->lg_stripeoffset, r.stripeoffset);
		gp = LIST_NEXT(gp, lg_geom);
	}
	EXPECT_EQ(gp, nullptr);
}

TEST(GeomTree, ConfigPairsKeepOrderAndEmptyValuesAreNull)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("appliance.xml")), 0);

	EXPECT_EQ(pairs(&provider_find(&t.mesh, "DISK", "ada0")->lg_config),
	    (pair_list{{"fwheads", "16"}, {"fwsectors", "63"}, {"rotationrate", "5400"},
		{"ident", "WD-WX31A98HKLZ2"}, {"lunid", "50014ee2b5c8e6f1"},
		{"descr", "WDC WD5000LPLX-60ZNTT1"}}));
	// The ident element of da0 is present but empty, so its pair stays in place with a null value
	// instead of being dropped.
	EXPECT_EQ(pairs(&provider_find(&t.mesh, "DISK", "da0")->lg_config),
	    (pair_list{{"fwheads", "255"}, {"fwsectors", "63"}, {"rotationrate", "unknown"},
		{"ident", std::nullopt}, {"descr", "SanDisk Cruzer Blade"}}));

	/* Geom pairs, and a <config> holding only white space gives none. */
	gclass *part = class_find(&t.mesh, "PART");
	EXPECT_EQ(pairs(&LIST_FIRST(&part->lg_geom)->lg_config),
	    (pair_list{{"scheme", "MBR"}, {"entries", "4"}, {"first", "63"},
		{"last", "30031871"}, {"fwsectors", "63"}, {"fwheads", "255"}, {"state", "OK"},
		{"modified", "false"}}));
	EXPECT_TRUE(LIST_EMPTY(&LIST_FIRST(&class_find(&t.mesh, "DISK")->lg_geom)->lg_config));
}

TEST(GeomTree, ConsumersAttachAcrossClassesIncludingForwardRefs)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("appliance.xml")), 0);

	/* The label's consumer sits on the BSD partition it names. */
	gclass *label = class_find(&t.mesh, "LABEL");
	// Fatal on purpose: the next line steps to the second geom and needs both to be there.
	ASSERT_EQ(geom_names(label), (std::vector<std::string>{"da0s1", "da0s2a"}));
	ggeom *install = LIST_NEXT(LIST_FIRST(&label->lg_geom), lg_geom);
	EXPECT_EQ(install->lg_rank, 4u);
	gprovider *medium = LIST_FIRST(&install->lg_provider);
	EXPECT_STREQ(medium->lg_name, "ufs/Kestrix_Install");
	gconsumer *cp = LIST_FIRST(&install->lg_consumer);
	ASSERT_NE(cp, nullptr);
	EXPECT_EQ(cp->lg_geom, install);
	// Compares pointers, not names: the ref must lead to the very record held in the tree, not to
	// a copy of it.
	EXPECT_EQ(cp->lg_provider, provider_find(&t.mesh, "PART", "da0s2a"));
	EXPECT_STREQ(cp->lg_provider->lg_geom->lg_class->lg_name, "PART");
	EXPECT_TRUE(LIST_EMPTY(&cp->lg_config));

	/* Each provider lists its consumers in document order, forward refs included. */
	EXPECT_EQ(consumer_geoms(medium),
	    (std::vector<std::string>{"DEV:ufs/Kestrix_Install", "VFS:ffs.ufs/Kestrix_Install"}));
	EXPECT_EQ(consumer_geoms(provider_find(&t.mesh, "DISK", "da0")),
	    (std::vector<std::string>{"DEV:da0", "PART:da0"}));
	// DEV stands before PART in the document and LABEL after it, so this provider gets one
	// consumer from a forward ref and one from a backward ref. Attaching backward refs at once and
	// forward ones later would swap the two.
	EXPECT_EQ(consumer_geoms(provider_find(&t.mesh, "PART", "da0s2a")),
	    (std::vector<std::string>{"DEV:da0s2a", "LABEL:da0s2a"}));
	EXPECT_EQ(consumer_geoms(provider_find(&t.mesh, "LABEL", "msdosfs/EFISYS")),
	    (std::vector<std::string>{"DEV:msdosfs/EFISYS"}));
}

TEST(GeomTree, IdentTableListsEveryRecordOnce)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("appliance.xml")), 0);

	// Indexed by lg_what, so the four record kinds must have the values 0 to 3.
	size_t counts[4] = {};
	gident *id = t.mesh.lg_ident;
	ASSERT_NE(id, nullptr);
	// The table has no length; a row with a null lg_id ends it. That is why a document with a zero
	// id has to be refused: its row would cut the table short.
	for (; id->lg_id != nullptr; id++)
		counts[id->lg_what]++;
	EXPECT_EQ(counts[ISCLASS], 5u);
	// The terms follow the class order DISK, DEV, PART, LABEL, VFS. Classes that add nothing are
	// left out of the sums below, as DISK is for consumers.
	EXPECT_EQ(counts[ISGEOM], 4u + 9u + 2u + 2u + 1u);
	EXPECT_EQ(counts[ISPROVIDER], 4u + 3u + 2u);
	EXPECT_EQ(counts[ISCONSUMER], 9u + 2u + 2u + 1u);

	/* Ids are the kernel's, and each row points at its record. */
	gprovider *nvd0 = provider_find(&t.mesh, "DISK", "nvd0");
	// The id is the hex text of the document turned into a pointer value. It serves only as a key
	// here and must not be dereferenced.
	EXPECT_EQ(nvd0->lg_id, reinterpret_cast<void *>(uintptr_t{0xfffff800035d1900}));
	// Also stops at the closing row, so a missing record shows up as a failed comparison below and
	// not as a read past the table.
	for (id = t.mesh.lg_ident; id->lg_id != nullptr && id->lg_ptr != nvd0; id++)
		;
	EXPECT_EQ(id->lg_id, nvd0->lg_id);
	EXPECT_EQ(id->lg_what, ISPROVIDER);
}

TEST(GeomTree, LabelsOnDiskAndPartitionWithLabelClassFirst)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("labels.xml")), 0);
	// With LABEL first, both label consumers name providers that come later in the document, so
	// their refs can be resolved only once those have been read.
	ASSERT_EQ(class_names(&t.mesh), (std::vector<std::string>{"LABEL", "DISK", "PART"}));

	struct row {
		const char *label;
		const char *cls;
		const char *device;
	};
	const row labels[] = {
		{"iso9660/Kestrix", "DISK", "cd0"},
		{"ufs/Kestrix_Install", "PART", "da0p2"},
	};
	ggeom *gp = LIST_FIRST(&class_find(&t.mesh, "LABEL")->lg_geom);
	for (const row &r : labels) {
		SCOPED_TRACE(r.label);
		ASSERT_NE(gp, nullptr);
		EXPECT_STREQ(LIST_FIRST(&gp->lg_provider)->lg_name, r.label);
		gconsumer *cp = LIST_FIRST(&gp->lg_consumer);
		EXPECT_EQ(cp->lg_provider, provider_find(&t.mesh, r.cls, r.device));
		gp = LIST_NEXT(gp, lg_geom);
	}
	EXPECT_EQ(provider_find(&t.mesh, "DISK", "cd0")->lg_sectorsize, 2048u);
}

TEST(GeomTree, EveryFixtureReadsAndFreesToEmpty)
{
	for (const char *name : {"appliance.xml", "labels.xml", "lowercase.xml"}) {
		SCOPED_TRACE(name);
		tree t;
		ASSERT_EQ(t.parse(fixture(name)), 0);
		// Without this check, a parse that returned 0 but built nothing would pass the test.
		EXPECT_FALSE(t.empty());
		// Deleted by hand here and again by the destructor, so the delete must leave the mesh in a
		// state that can be deleted once more.
		geom_deletetree(&t.mesh);
		EXPECT_TRUE(t.empty());
	}
}

TEST(GeomTree, LowerCaseClassNamesStayAsWritten)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("lowercase.xml")), 0);
	// The lookups below compare case too, so a reader that folded names to upper case would make
	// them return null.
	EXPECT_EQ(class_names(&t.mesh), (std::vector<std::string>{"disk", "label"}));
	EXPECT_EQ(LIST_FIRST(&LIST_FIRST(&class_find(&t.mesh, "label")->lg_geom)->lg_consumer)
		      ->lg_provider,
	    provider_find(&t.mesh, "disk", "ada0"));
}

TEST(GeomTree, EmptyElementsReadAsEmptyTexts)
{
	tree t;
	ASSERT_EQ(t.parse(fixture("empty-texts.xml")), 0);
	// An empty name or mode element gives an empty string, unlike an empty config value, which
	// gives null. A null mode is kept for an element that is absent.
	EXPECT_EQ(class_names(&t.mesh), (std::vector<std::string>{"DISK", ""}));
	ggeom *gp = LIST_FIRST(&class_find(&t.mesh, "DISK")->lg_geom);
	EXPECT_STREQ(gp->lg_name, "");
	EXPECT_STREQ(LIST_FIRST(&gp->lg_consumer)->lg_mode, "");
	gprovider *pp = LIST_FIRST(&gp->lg_provider);
	EXPECT_STREQ(pp->lg_name, "");
	EXPECT_STREQ(pp->lg_mode, "");
}

/* One class, one geom: enough to show how single elements read. */
std::string
one_geom(const std::string &geom_body)
{
	// The class takes id 0x10 and the geom 0x20, so a body has to pick other ids; the tests use
	// 0x30 and up. A body that reuses 0x20 makes a duplicate.
	return "<mesh><class id='0x10'><name>DISK</name><geom id='0x20'><class ref='0x10'/>"
	       "<name>g</name>" + geom_body + "</geom></class></mesh>";
}

TEST(GeomTree, ElementsReadAsDescribed)
{
	tree t;
	// The rank and media size are the largest values their fields hold. Consumer 0x30 comes before
	// the provider it names, and provider 0x40 has no geom ref, which is accepted: the nesting
	// already says where it belongs.
	ASSERT_EQ(t.parse(one_geom(
		"<rank>4294967295</rank>"
		"<unknown><provider id='0x99'><name>hidden</name></provider></unknown>"
		"<consumer id='0x30'><geom ref='0x20'/><provider ref='0x40'/></consumer>"
		"<consumer id='0x31'><geom ref='0x20'/><mode>r1w0e0</mode></consumer>"
		"<provider id='0x40'><name>\n  p &amp; q&lt;1&gt;  \n</name>"
		"<mediasize>9223372036854775807</mediasize>"
		"<config><a>1</a><b/><c>  </c></config>"
		"<config><d>x<i>skipped</i>y</d></config></provider>")),
	    0);
	ggeom *gp = LIST_FIRST(&LIST_FIRST(&t.mesh.lg_class)->lg_geom);
	EXPECT_EQ(gp->lg_rank, UINT_MAX);

	/* Unknown elements are skipped with all they hold. */
	gprovider *pp = LIST_FIRST(&gp->lg_provider);
	ASSERT_NE(pp, nullptr);
	EXPECT_EQ(LIST_NEXT(pp, lg_provider), nullptr);
	// White space is trimmed at both ends but kept inside, and the entities are decoded.
	EXPECT_STREQ(pp->lg_name, "p & q<1>");
	EXPECT_EQ(pp->lg_mediasize, INT64_MAX);
	// An absent number reads as 0 and an absent text as null.
	EXPECT_EQ(pp->lg_sectorsize, 0u);
	EXPECT_EQ(pp->lg_mode, nullptr);
	// Both config elements feed one list. White space alone counts as no value, so c is null like
	// b, and the text around the skipped child is joined: x and y give xy.
	EXPECT_EQ(pairs(&pp->lg_config),
	    (pair_list{{"a", "1"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", "xy"}}));

	/* A consumer naming a provider further down is attached; one naming none is not. */
	gconsumer *first = LIST_FIRST(&gp->lg_consumer);
	gconsumer *second = LIST_NEXT(first, lg_consumer);
	EXPECT_EQ(first->lg_provider, pp);
	EXPECT_EQ(first->lg_mode, nullptr);
	EXPECT_EQ(second->lg_provider, nullptr);
	EXPECT_STREQ(second->lg_mode, "r1w0e0");
	// The link runs both ways, and the null after it shows that the second consumer, which names
	// no provider, was not put on the list.
	EXPECT_EQ(LIST_FIRST(&pp->lg_consumers), first);
	EXPECT_EQ(LIST_NEXT(first, lg_consumers), nullptr);
}

TEST(GeomTree, BadDocumentsFailWholeAndLeaveNothing)
{
	// Closes provider 0x40 and adds a valid consumer attached to it, so a later error strikes when
	// there are already linked records to undo.
	const std::string provider_end =
	    "<mediasize>1</mediasize></provider><consumer id='0x30'><geom ref='0x20'/>"
	    "<provider ref='0x40'/></consumer>";
	struct row {
		const char *what;
		std::string xml;
		int error;
	};
	// The cut at 80 bytes falls inside the geom's name tag, leaving class and geom open. Ids are
	// unique across kinds, so a provider may not take the geom's 0x20, and a provider ref must
	// name a provider, not just a known id. The numeric limits lie one past the field: 4294967296
	// would wrap to 0 in 32 bits and has to be refused instead.
	const row cases[] = {
		{"empty", "", EINVAL},
		{"not closed", one_geom("<rank>1</rank>").substr(0, 80), EINVAL},
		{"root not mesh", "<tree><class id='0x1'><name>DISK</name></class></tree>", EINVAL},
		{"junk after root", one_geom("") + "<mesh/>", EINVAL},
		{"dangling provider ref", one_geom("<provider id='0x40'><name>p</name>" + provider_end +
		    "<consumer id='0x31'><geom ref='0x20'/><provider ref='0x41'/></consumer>"), EINVAL},
		{"ref to a geom", one_geom("<consumer id='0x30'><geom ref='0x20'/>"
		    "<provider ref='0x20'/></consumer>"), EINVAL},
		{"two provider refs", one_geom("<provider id='0x40'><name>p</name>" + provider_end +
		    "<consumer id='0x31'><geom ref='0x20'/><provider ref='0x40'/>"
		    "<provider ref='0x40'/></consumer>"), EINVAL},
		{"duplicate id", one_geom("<provider id='0x20'><name>p</name></provider>"), EINVAL},
		{"missing id", one_geom("<provider><name>p</name></provider>"), EINVAL},
		{"zero id", one_geom("<provider id='0x0'><name>p</name></provider>"), EINVAL},
		{"id not hex", one_geom("<provider id='0x4g'><name>p</name></provider>"), EINVAL},
		{"geom in another class",
		    "<mesh><class id='0x10'><name>A</name></class><class id='0x11'><name>B</name>"
		    "<geom id='0x20'><class ref='0x10'/><name>g</name></geom></class></mesh>", EINVAL},
		{"provider of another geom", one_geom("<provider id='0x40'><geom ref='0x10'/>"
		    "<name>p</name></provider>"), EINVAL},
		{"class without name", "<mesh><class id='0x10'><geom id='0x20'><name>g</name>"
		    "</geom></class></mesh>", EINVAL},
		{"geom without name", "<mesh><class id='0x10'><name>DISK</name><geom id='0x20'>"
		    "<rank>1</rank></geom></class></mesh>", EINVAL},
		{"provider without name", one_geom("<provider id='0x40'><mediasize>1</mediasize>"
		    "<config><descr>d</descr></config></provider>"), EINVAL},
		{"size not a number", one_geom("<provider id='0x40'><name>p</name>"
		    "<mediasize>12k</mediasize></provider>"), EINVAL},
		{"negative size", one_geom("<provider id='0x40'><name>p</name>"
		    "<mediasize>-512</mediasize></provider>"), EINVAL},
		{"size too large", one_geom("<provider id='0x40'><name>p</name>"
		    "<mediasize>9223372036854775808</mediasize></provider>"), EINVAL},
		{"sector size too large", one_geom("<provider id='0x40'><name>p</name>"
		    "<sectorsize>4294967296</sectorsize></provider>"), EINVAL},
		{"empty rank", one_geom("<rank></rank>"), EINVAL},
	};
	for (const row &c : cases) {
		SCOPED_TRACE(c.what);
		tree t;
		EXPECT_EQ(t.parse(c.xml), c.error);
		// A caller that gets an error has nothing to free and never sees a half-built tree.
		EXPECT_TRUE(t.empty());
	}
}

TEST(GeomTree, TreeLargerThanOneReadPiece)
{
	/* More than one piece of input for expat, with text across the boundary. */
	std::string xml = "<mesh><class id='0x1'><name>DISK</name>";
	constexpr int disks = 6000;
	auto hex = [](int v) {
		std::ostringstream s;
		s << "0x" << std::hex << v;
		return s.str();
	};
	for (int i = 0; i < disks; i++) {
		std::string n = std::to_string(i);
		// Geoms get even ids and providers odd ones, so none collide with each other or with the
		// class's 0x1: disk 1 has 0x10002 and 0x10003.
		std::string g = hex(0x10000 + 2 * i), p = hex(0x10001 + 2 * i);
		xml += "<geom id='" + g + "'><class ref='0x1'/><name>da" + n + "</name>"
		       "<provider id='" + p + "'><geom ref='" + g + "'/><name>da" + n + "</name>"
		       "<mediasize>" + std::to_string(int64_t{1} << 40) + "</mediasize>"
		       "<config><descr>disk number " + n + " of a long enclosure list</descr>"
		       "</config></provider></geom>";
	}
	xml += "</class></mesh>";
	// Keeps the document above 1 MiB if the text per disk is ever shortened; 6000 disks need about
	// 175 bytes each.
	ASSERT_GT(xml.size(), size_t{1} << 20);

	tree t;
	ASSERT_EQ(t.parse(xml), 0);
	std::vector<std::string> names = geom_names(LIST_FIRST(&t.mesh.lg_class));
	ASSERT_EQ(names.size(), size_t{disks});
	// The count and the last name together show that nothing was lost or split on the way to the
	// end.
	EXPECT_EQ(names.back(), "da" + std::to_string(disks - 1));
	EXPECT_EQ(provider_find(&t.mesh, "DISK", "da4242")->lg_mediasize, off_t{1} << 40);
}

TEST(GeomTree, DeleteEmptyMeshTwice)
{
	tree t;
	// Nothing has been parsed yet, so this deletes a mesh that is only zeroed.
	geom_deletetree(&t.mesh);
	EXPECT_TRUE(t.empty());
	ASSERT_EQ(t.parse("<mesh/>"), 0);
	EXPECT_TRUE(LIST_EMPTY(&t.mesh.lg_class));
	// Even without records there is a table, holding just its closing row, so callers can walk it
	// without a null check after a successful parse.
	ASSERT_NE(t.mesh.lg_ident, nullptr);
	EXPECT_EQ(t.mesh.lg_ident->lg_id, nullptr);
	geom_deletetree(&t.mesh);
	geom_deletetree(&t.mesh);
	EXPECT_TRUE(t.empty());
}

/* ctest points MACHINE_DESCRIPTION at a scratch directory of this test's own. */
class GeomGettree : public ::testing::Test {
protected:
	// Stays empty when SetUp skips. TearDown runs even then and uses this to tell that there is no
	// file to remove.
	fs::path node;

	void
	SetUp() override
	{
		const char *dir = getenv("MACHINE_DESCRIPTION");
		if (dir == nullptr)
			GTEST_SKIP() << "run through ctest: MACHINE_DESCRIPTION names no scratch directory";
		node = fs::path(dir) / "sysctl" / "kern.geom.confxml";
		fs::create_directories(node.parent_path());
		// A file left by an earlier run would otherwise stand in for the missing node.
		fs::remove(node);
	}

	void
	TearDown() override
	{
		if (!node.empty())
			fs::remove(node);
	}

	void
	describe(const std::string &value)
	{
		// The stream is a temporary: it truncates the old value and is flushed and closed at the
		// end of this statement, so the file is complete before geom_gettree reads it.
		std::ofstream(node, std::ios::binary) << value;
	}
};

TEST_F(GeomGettree, ReadsTheTreeFromTheSysctl)
{
	// White space after the root element is allowed, unlike the second root in the bad documents.
	describe(fixture("appliance.xml") + "\n");
	tree t;
	ASSERT_EQ(geom_gettree(&t.mesh), 0);
	EXPECT_EQ(class_names(&t.mesh),
	    (std::vector<std::string>{"DISK", "DEV", "PART", "LABEL", "VFS"}));
	EXPECT_EQ(provider_find(&t.mesh, "DISK", "nvd0")->lg_mediasize, off_t{1000204886016});
}

TEST_F(GeomGettree, MissingNodeOrBadValueFailsEmpty)
{
	struct row {
		const char *what;
		// No value means no file at all, while an empty string writes an empty file; the first
		// gives ENOENT and the second EINVAL.
		std::optional<std::string> value;
		int error;
	};
	const row cases[] = {
		{"missing node", std::nullopt, ENOENT},
		{"empty value", "", EINVAL},
		{"not a tree", "geom: no tree here", EINVAL},
		{"dangling ref", one_geom("<consumer id='0x30'><provider ref='0x40'/></consumer>"), EINVAL},
	};
	for (const row &c : cases) {
		SCOPED_TRACE(c.what);
		// Each row starts without a node, whatever the one before wrote. Removing a file that does
		// not exist is not an error.
		fs::remove(node);
		if (c.value)
			describe(*c.value);
		tree t;
		// Cleared so that the check below sees a value set by this call and not one left by the
		// file work above.
		errno = 0;
		EXPECT_EQ(geom_gettree(&t.mesh), c.error);
		EXPECT_EQ(errno, c.error);	/* for the callers' %m */
		EXPECT_TRUE(t.empty());
	}
}

} // namespace
