// Config_Port: the connection settings window (pick a port, connect, disconnect).
#pragma once

#include <QComboBox>
#include <QToolButton>
#include <QWidget>

#include <cstdint>

#include "HCF_Form.h"

namespace kelt {

class COM_Helper;
class HCF_Combo;

class Config_Port final : public QWidget, public FormWindow {
    Q_OBJECT
public:
    explicit Config_Port(QWidget* parent = nullptr);

    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return QStringLiteral("Config_Port"); }
    void SetControl(HCF_Form* host) override;
    bool Broadcast(std::int32_t message) override;

    [[nodiscard]] QComboBox* PortList() const { return list_; }
    [[nodiscard]] QToolButton* PlugDisconnect() const { return plug_[0]; }
    [[nodiscard]] QToolButton* PlugConnect() const { return plug_[1]; }
    [[nodiscard]] QToolButton* ExitIcon() const { return exit_; }
    [[nodiscard]] HCF_Combo* SelectPort() const { return select_port_; }
    // The network node's IPv4 address: typed (Enter elects it) or picked from the addresses
    // connected to before.
    [[nodiscard]] QComboBox* AddressField() const { return address_; }

private:
    void Initialise();
    void FillPortList();
    // The ports changed: the list follows while no port is open (the library lists no names
    // while one is); otherwise at the next disconnect.
    void PortsChanged();
    void ShowIcons();
    void PortChosen(std::int32_t key);
    void PlugClick(std::int32_t message);
    void AddNetworkField(QWidget* frame);
    void ShowNetworkField();
    void AddressChosen(const QString& text);
    [[nodiscard]] bool AddressPending() const;

    HCF_Form* host_ = nullptr;
    COM_Helper* selector_ = nullptr;
    HCF_Combo* select_port_ = nullptr;
    QComboBox* list_ = nullptr;
    QToolButton* plug_[2] = {};
    QToolButton* exit_ = nullptr;
    QComboBox* address_ = nullptr;
    bool initialised_ = false;
    bool filling_ = false;  // the list's own selection while it is filled elects nothing
    bool stale_ = false;    // ports changed while a port was open
};

}  // namespace kelt
