#pragma once

#include <tuple>
#include <utility>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/SensorLog.h"
#include "records/record_fields.h"

namespace ovt::detail {

// A log row's getter and setter of each attribute, in the order of kRecordFields (the
// row's attributes are the record's fields).
inline constexpr std::tuple kSensorLogAccessors{
    std::pair{&SensorLog::beaconType, &SensorLog::setBeaconType},
    std::pair{&SensorLog::beaconId, &SensorLog::setBeaconId},
    std::pair{&SensorLog::uuid, &SensorLog::setUuid},
    std::pair{&SensorLog::major, &SensorLog::setMajor},
    std::pair{&SensorLog::minor, &SensorLog::setMinor},
    std::pair{&SensorLog::rssi, &SensorLog::setRssi},
    std::pair{&SensorLog::txPower, &SensorLog::setTxPower},
    std::pair{&SensorLog::status, &SensorLog::setStatus},
    std::pair{&SensorLog::statusUpdatedDate, &SensorLog::setStatusUpdatedDate},
    std::pair{&SensorLog::emergency, &SensorLog::setEmergency},
    std::pair{&SensorLog::battery, &SensorLog::setBattery},
    std::pair{&SensorLog::temperature, &SensorLog::setTemperature},
    std::pair{&SensorLog::humidity, &SensorLog::setHumidity},
    std::pair{&SensorLog::uniqueId, &SensorLog::setUniqueId},
    std::pair{&SensorLog::tbd, &SensorLog::setTbd},
    std::pair{&SensorLog::xAccel, &SensorLog::setXAccel},
    std::pair{&SensorLog::yAccel, &SensorLog::setYAccel},
    std::pair{&SensorLog::zAccel, &SensorLog::setZAccel},
};
static_assert(std::tuple_size_v<decltype(kSensorLogAccessors)> == kRecordFields.size());

// Sets the 18 attributes of a log row from the record's fields of the same names; a
// text that is none leaves its attribute empty.
void setSensorLogFields(SensorLog& log, const OVTBeaconDataModel& record);

}  // namespace ovt::detail
