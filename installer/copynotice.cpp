#include "installer/copynotice.h"

#include "installer/ucl.h"

namespace {

/*
 * The notice's wording is the product's, kept here as data: the dialog form
 * wraps at 76 columns and separates paragraphs by blank lines; the web form
 * keeps one paragraph per line and separates the sections by blank lines.
 * The two carry the same words.
 */
constexpr const char copyright_text[] = R"notice(Kestrix Installer · Copyright © 2014-2024 Halvorn. All rights reserved.

\ZbOwnership\ZB

The Kestrix software, including the Kestrix Installer, its documentation and
every update to them (together, the "Software"), is the property of Halvorn
and its licensors, and is protected by copyright law and by international
treaties. Halvorn and its licensors keep all right, title and interest in
and to the Software. The Software is licensed to you, not sold.

You may install and use the Software only under the terms of the licence
agreement that comes with it. Some components of the Software are open
source and are licensed under their own terms; their licence texts are
installed with the Software, and nothing in this notice limits the rights
that those licences give you.

Except as the licence agreement or an open-source licence expressly allows,
you may not copy, modify, distribute, sell, rent, lease or sublicense the
Software, reverse engineer, decompile or disassemble it, or remove or change
any notice of ownership that it carries.

The Software gives access to content and services of third parties, such as
package repositories. That content belongs to its owners and is governed by
their terms; nothing in this notice transfers any right in it to you.

\ZbTrademarks\ZB

Kestrix and Halvorn, and the names, logos and product designations that go
with them, are trademarks or registered trademarks of Halvorn in one or more
countries. Other names that appear in the Software may be trademarks of
their owners; they are used only to name those owners' products, and their
use implies no endorsement.

This notice and your use of the Software give you no licence to use any
trademark of Halvorn. You may not use the Kestrix or Halvorn names or logos
in a way that suggests that Halvorn sponsors or approves a product, service
or modified version of the Software that it has not supplied.

\ZbRestricted rights and export compliance\ZB

The Software and its documentation are commercial computer software and
commercial computer software documentation, developed at private expense.
Their use, duplication or disclosure by a government, or by any agency or
contractor of a government, is subject to the restrictions of the licence
agreement; such users receive only the rights that the licence agreement
gives to every other licensee.

The Software contains encryption technology and is subject to the export
control and economic sanctions laws of the countries from which it is
supplied and in which it is used. You agree to comply with all such laws,
and to obtain, at your own cost, every licence or authorization that they
require before you export, re-export or transfer the Software.

You may not export, re-export or transfer the Software, directly or
indirectly, to any country, organization or person to which such a transfer
is prohibited or restricted, nor for use in the design, development or
production of nuclear, chemical or biological weapons or of missiles, nor
for any other end use that those laws prohibit.

By installing the Software you confirm that you are not located in a country
to which its export is prohibited, that you are not named on any list of
persons to whom it may not be supplied, and that you will not use the
Software for any prohibited end use.

When you transfer the Software to another person, as the licence agreement
allows, you must pass these notices on, and that person takes on the same
obligations.

Select Accept to confirm that you have read these notices and agree to them,
and to go on with the installation.
)notice";

constexpr const char copyright[] = R"notice(Kestrix Installer · Copyright © 2014-2024 Halvorn. All rights reserved.

Ownership
The Kestrix software, including the Kestrix Installer, its documentation and every update to them (together, the "Software"), is the property of Halvorn and its licensors, and is protected by copyright law and by international treaties. Halvorn and its licensors keep all right, title and interest in and to the Software. The Software is licensed to you, not sold.
You may install and use the Software only under the terms of the licence agreement that comes with it. Some components of the Software are open source and are licensed under their own terms; their licence texts are installed with the Software, and nothing in this notice limits the rights that those licences give you.
Except as the licence agreement or an open-source licence expressly allows, you may not copy, modify, distribute, sell, rent, lease or sublicense the Software, reverse engineer, decompile or disassemble it, or remove or change any notice of ownership that it carries.
The Software gives access to content and services of third parties, such as package repositories. That content belongs to its owners and is governed by their terms; nothing in this notice transfers any right in it to you.

Trademarks
Kestrix and Halvorn, and the names, logos and product designations that go with them, are trademarks or registered trademarks of Halvorn in one or more countries. Other names that appear in the Software may be trademarks of their owners; they are used only to name those owners' products, and their use implies no endorsement.
This notice and your use of the Software give you no licence to use any trademark of Halvorn. You may not use the Kestrix or Halvorn names or logos in a way that suggests that Halvorn sponsors or approves a product, service or modified version of the Software that it has not supplied.

Restricted rights and export compliance
The Software and its documentation are commercial computer software and commercial computer software documentation, developed at private expense. Their use, duplication or disclosure by a government, or by any agency or contractor of a government, is subject to the restrictions of the licence agreement; such users receive only the rights that the licence agreement gives to every other licensee.
The Software contains encryption technology and is subject to the export control and economic sanctions laws of the countries from which it is supplied and in which it is used. You agree to comply with all such laws, and to obtain, at your own cost, every licence or authorization that they require before you export, re-export or transfer the Software.
You may not export, re-export or transfer the Software, directly or indirectly, to any country, organization or person to which such a transfer is prohibited or restricted, nor for use in the design, development or production of nuclear, chemical or biological weapons or of missiles, nor for any other end use that those laws prohibit.
By installing the Software you confirm that you are not located in a country to which its export is prohibited, that you are not named on any list of persons to whom it may not be supplied, and that you will not use the Software for any prohibited end use.
When you transfer the Software to another person, as the licence agreement allows, you must pass these notices on, and that person takes on the same obligations.
Select Accept to confirm that you have read these notices and agree to them, and to go on with the installation.
)notice";

} // namespace

int
copynotice(ucl_object_t **obj)
{
	*obj = ucl_object_typed_new(UCL_OBJECT);
	if (*obj == nullptr)
		return -1;
	if (ucl_string_add(*obj, "text", copyright_text) != 0 ||
	    ucl_string_add(*obj, "html", copyright) != 0) {
		ucl_object_unref(*obj);
		*obj = nullptr;
		return -1;
	}
	return 0;
}
