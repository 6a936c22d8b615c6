#pragma once

class ClassRegistry;

// Registers every resource class that config/ClassMap.ini can name. The
// monitor runs them; in reduced-port mode the Redfish process carries the
// engine and runs them itself, so both processes register the same set.
void registerAgentClasses(ClassRegistry& registry);
