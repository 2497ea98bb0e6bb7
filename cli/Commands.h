// nxcli's command operations: the account and computer commands
// (AccountCommands.cpp) and the device and connection commands
// (DeviceCommands.cpp). Each returns the tool's exit status (0 or 1) after
// printing its result or error.
#pragma once

#include <string>

#include <json/value.h>

#include "cli/CommandLineBase.h"

namespace nexalis::cli {

// ---- the option tables of the commands that take options ----
// Connecting a device and its default parameters.
extern const OptionRecord kConnectOptions[];
// Changing the parameters of a connection.
extern const OptionRecord kChangeConnectionOptions[];
// The proxy settings.
extern const OptionRecord kProxyOptions[];

// ---- account and computer ----
int ShowStatus();
int RunLogin(const std::string& email);
// 0 logged in, -1 any failure (printed).
int ExecuteLogin(const std::string& email, const std::string& password);
// Prints the prompt, reads one line from standard input with the echo off
// when it is a terminal, then prints a line break.
std::string ReadPassword(const char* prompt);
int ExecuteLogout(const std::string& computer);
int ExecuteSetComputerName(const std::string& computer, const std::string& name);
int ShowWhoami();
int ShowVersion();
int ShowProxySettings();
int ExecuteSetProxySettings(const Json::Value& settings);
bool IsPipeConnected();

// ---- devices and connections ----
enum class ReconnectChoice { kUnset, kOn, kOff };

int ExecuteConnectDevice(const std::string& id_device, const std::string& compression, ReconnectChoice reconnect);
int ExecuteDisconnectDevice(const std::string& id_device);
int ExecuteSetDeviceDescription(const std::string& id_device, const std::string& description);
int ExecuteLockDevice(const std::string& id_device, bool lock);
int ExecuteChangeConnectionParams(const std::string& id_device, const Json::Value& parameters);
int ExecuteForgetConnection(const std::string& id_device);
int ExecuteSendInvite(const std::string& id_device, const std::string& email);
int ExecuteAcceptInvite(const std::string& invite);
int ExecuteDeleteInvite(const std::string& invite);
int ShowDefaultConnectParameters();
int ChangeDefaultConnectParameters(const std::string& compression, ReconnectChoice reconnect);
bool IsUsbDriverOk();
// Same length and equal after lower-casing each character.
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace nexalis::cli
