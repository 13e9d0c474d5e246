// A service record in bluetoothd's XML form read back into libbluetooth's record, as bluetoothd
// reads the ServiceRecord option of a profile when it publishes it: <record> of <attribute id>,
// each holding one element of <sequence>, <uuid> (16-bit hex, or the 36-character form), <uint8>
// and <text>, with XML's entities in attribute values. Stricter than bluetoothd, which publishes
// what it could read: anything else, or malformed XML, gives null.
//
// Plain function; any thread. The caller frees the record with sdp_record_free.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <string>

sdp_record_t* sdp_record_from_xml(const std::string& xml);
