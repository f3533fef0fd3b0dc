// TinyXML's document classes as the utilities library offers them to the
// servers: the same types, reachable under TorvikServer::WexUtils, so server
// code names one namespace for all its helpers.
#pragma once

#include <tinyxml.h>

namespace TorvikServer {
namespace WexUtils {

using ::TiXmlAttribute;
using ::TiXmlAttributeSet;
using ::TiXmlBase;
using ::TiXmlComment;
using ::TiXmlCursor;
using ::TiXmlDeclaration;
using ::TiXmlDocument;
using ::TiXmlElement;
using ::TiXmlHandle;
using ::TiXmlNode;
using ::TiXmlPrinter;
using ::TiXmlText;
using ::TiXmlUnknown;
using ::TiXmlVisitor;

using ::TiXmlEncoding;
using ::TIXML_DEFAULT_ENCODING;
using ::TIXML_ENCODING_LEGACY;
using ::TIXML_ENCODING_UNKNOWN;
using ::TIXML_ENCODING_UTF8;

using ::TIXML_NO_ATTRIBUTE;
using ::TIXML_SUCCESS;
using ::TIXML_WRONG_TYPE;

}  // namespace WexUtils
}  // namespace TorvikServer
