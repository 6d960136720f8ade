// Driver of the kolva eight-channel acquisition module: register map, device
// descriptor, bus framing and the module and channel operations.
//
// Every operation takes the device descriptor first and returns
// KOLVA_FUN_OK, KOLVA_FUN_ERROR (a bus transfer was refused) or
// KOLVA_VALUE_ERROR (a bad argument, rejected before any bus activity).
// Main thread only; not re-entrant.
#pragma once

#include <cstdint>

#include "kolva_registers.h"
#include "stm32f4xx_hal.h"

// Result codes.
inline constexpr int KOLVA_FUN_OK = 0;
inline constexpr int KOLVA_FUN_ERROR = -1;
inline constexpr int KOLVA_VALUE_ERROR = -2;

// Channel selectors.
inline constexpr std::uint8_t KOLVA_OP_ALL_CHAN = 0U;
inline constexpr std::uint8_t KOLVA_OP_CHAN1 = 1U;
inline constexpr std::uint8_t KOLVA_OP_CHAN2 = 2U;
inline constexpr std::uint8_t KOLVA_OP_CHAN3 = 3U;
inline constexpr std::uint8_t KOLVA_OP_CHAN4 = 4U;
inline constexpr std::uint8_t KOLVA_OP_CHAN5 = 5U;
inline constexpr std::uint8_t KOLVA_OP_CHAN6 = 6U;
inline constexpr std::uint8_t KOLVA_OP_CHAN7 = 7U;
inline constexpr std::uint8_t KOLVA_OP_CHAN8 = 8U;
inline constexpr std::uint8_t KOLVA_OP_NUM = KOLVA_OP_CHAN8;

// Register map (kolva_registers.h), and the whole-register values.
inline constexpr std::uint8_t KOLVA_ALL_CH_EN = 0xFFU;

// Mode of a channel pair: 0 voltage, 1 current measurement.
inline constexpr std::uint8_t KOLVA_VOLTAGE_MODE = 0x00U;
inline constexpr std::uint8_t KOLVA_ANNETER_MODE = 0x01U;
inline constexpr std::uint8_t KOLVA_ALL_ANNETER_MODE = 0x0FU;

// KOLVA_STATUS, first byte. Bit 7 is unused.
inline constexpr std::uint8_t KOLVA_STATUS_SUB_ADDR_ERROR = 0x01U;
inline constexpr std::uint8_t KOLVA_STATUS_REGS_ERROR = 0x02U;
inline constexpr std::uint8_t KOLVA_STATUS_REGS_FAIL = 0x04U;
inline constexpr std::uint8_t KOLVA_STATUS_SPI_ERROR = 0x08U;
inline constexpr std::uint8_t KOLVA_STATUS_ADC_READ_ERROR = 0x10U;
inline constexpr std::uint8_t KOLVA_STATUS_PARAMETER_ERROR = 0x20U;
inline constexpr std::uint8_t KOLVA_STATUS_CH_DATA_UPDATE = 0x40U;

// The module's wiring and start configuration. Owned by the caller; the
// driver only reads it during a call.
typedef struct ox_kolva_device {
  SPI_HandleTypeDef* hspi;  // the bus the module is on
  GPIO_TypeDef* cs_pgiox;   // port of the active-low chip-select line
  std::uint16_t cs_pin;     // pin mask of the chip-select line
  std::uint8_t ch_enable;   // written to KOLVA_CH_EN by kolva_init
  std::uint8_t ch_mode;     // written to KOLVA_MODE by kolva_init
} ox_kolva_device_t;

extern "C" {

// Bus framing. A read frame is: CS low, 100 us, address | 0x80, 100 us,
// Size bytes in, 100 us, CS high. A write frame: CS low, 100 us, address,
// 100 us, Size bytes out, 50 us, CS high, 100 us. The bytes move in the SPI
// interrupt; the waits outlast each transfer, so pData must stay valid until
// the routine returns.
int MX_KOLVA_Receive(ox_kolva_device_t* dev, std::uint8_t sub_address, std::uint8_t* pData,
                     std::uint16_t Size);
int MX_KOLVA_Transmit(ox_kolva_device_t* dev, std::uint8_t sub_address, std::uint8_t* pData,
                      std::uint16_t Size);

// Busy waits of at least `time` ms / us at 16 MHz.
void kolva_delay_ms(std::uint32_t time);
void kolva_delay_us(std::uint32_t time);

// Module operations.
int kolva_init(ox_kolva_device_t* dev);
int kolva_reset(ox_kolva_device_t* dev);
int kolva_get_id(ox_kolva_device_t* dev, std::uint32_t* p_id);
int kolva_get_status(ox_kolva_device_t* dev, std::uint8_t* p_status);

// Channel operations. chan is KOLVA_OP_ALL_CHAN or 1..8.
float uint32_to_float(std::uint32_t num);
int kolva_ch_data_get(ox_kolva_device_t* dev, std::uint8_t chan, float* p_chan_data);
int kolva_ch_mode_get(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t* p_mode_reg);
int kolva_ch_mode_set(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t chan_mode);
int kolva_ch_enable_get(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t* p_enable_reg);
int kolva_ch_enable_set(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t chan_enable);

}  // extern "C"
