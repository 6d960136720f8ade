// SPI master in interrupt mode, 8-bit frames, full duplex (RM0090 section 28).
//
// A start call loads the handle and enables TXEIE, RXNEIE and ERRIE; the
// interrupt moves one byte per event. Every byte sent is also received, so
// the transfer ends when the last byte has come in: the bus is idle then
// but for the tail of BSY, which is waited out with a bounded poll (the
// tick does not advance inside an interrupt handler at tick priority).
#include <atomic>

#include "stm32f4xx_hal.h"

namespace {

constexpr std::uint32_t kTransferInterrupts = SPI_CR2_TXEIE | SPI_CR2_RXNEIE | SPI_CR2_ERRIE;
// BSY drops within one bit time of the last RXNE. Each poll takes more than
// 4 cycles: 1000 polls outlast a byte even at the slowest rate (f/256).
constexpr std::uint32_t kIdlePolls = 1000U;

HAL_StatusTypeDef start(SPI_HandleTypeDef* hspi, const std::uint8_t* tx, std::uint8_t* rx,
                        std::uint16_t size, HAL_SPI_StateTypeDef busy_state) {
  if (hspi == nullptr || tx == nullptr || size == 0U) {
    return HAL_ERROR;
  }
  // A second start over a running transfer would interleave both.
  if (hspi->State != HAL_SPI_STATE_READY) {
    return HAL_BUSY;
  }
  hspi->State = busy_state;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->pTxBuffPtr = tx;
  hspi->TxXferSize = size;
  hspi->TxXferCount = size;
  hspi->pRxBuffPtr = rx;
  hspi->RxXferSize = size;
  hspi->RxXferCount = size;

  // The handler may run as soon as the interrupt sources are on: the handle
  // must be complete in memory before that, not only in registers.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  SPI_TypeDef* spi = hspi->Instance;
  if ((spi->CR1 & SPI_CR1_SPE) == 0U) {
    spi->CR1 = spi->CR1 | SPI_CR1_SPE;
  }
  spi->CR2 = spi->CR2 | kTransferInterrupts;  // TXE is set: the first byte goes at once
  return HAL_OK;
}

void finish(SPI_HandleTypeDef* hspi) {
  SPI_TypeDef* spi = hspi->Instance;
  spi->CR2 = spi->CR2 & ~kTransferInterrupts;
  for (std::uint32_t polls = kIdlePolls; polls != 0U && (spi->SR & SPI_SR_BSY) != 0U; --polls) {
  }
  // OVR clears by a DR read followed by an SR read.
  static_cast<void>(spi->DR);
  static_cast<void>(spi->SR);
  hspi->State = HAL_SPI_STATE_READY;
}

}  // namespace

extern "C" {

[[gnu::weak]] void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  static_cast<void>(hspi);
}

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  if (hspi->State == HAL_SPI_STATE_RESET) {
    hspi->Lock = HAL_UNLOCKED;
    HAL_SPI_MspInit(hspi);
  }
  hspi->State = HAL_SPI_STATE_BUSY;
  const SPI_InitTypeDef& init = hspi->Init;
  SPI_TypeDef* spi = hspi->Instance;
  // Configured with SPE clear; the first transfer enables the controller.
  spi->CR1 = init.Mode | init.Direction | init.DataSize | init.CLKPolarity | init.CLKPhase |
             (init.NSS & SPI_CR1_SSM) | init.BaudRatePrescaler | init.FirstBit |
             init.CRCCalculation;
  spi->CR2 = init.TIMode;  // FRF; SSOE stays clear with software NSS
  spi->I2SCFGR = 0U;       // SPI, not I2S, mode
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

// Received bytes are counted and dropped.
HAL_StatusTypeDef HAL_SPI_Transmit_IT(SPI_HandleTypeDef* hspi, const std::uint8_t* pData,
                                      std::uint16_t Size) {
  return start(hspi, pData, nullptr, Size, HAL_SPI_STATE_BUSY_TX);
}

// Full duplex in place: each byte of pData goes out and is replaced by the
// byte that came in with it (the send pointer always runs ahead).
HAL_StatusTypeDef HAL_SPI_Receive_IT(SPI_HandleTypeDef* hspi, std::uint8_t* pData,
                                     std::uint16_t Size) {
  return start(hspi, pData, pData, Size, HAL_SPI_STATE_BUSY_RX);
}

void HAL_SPI_IRQHandler(SPI_HandleTypeDef* hspi) {
  SPI_TypeDef* spi = hspi->Instance;
  const std::uint32_t sr = spi->SR;
  const std::uint32_t cr2 = spi->CR2;

  if ((cr2 & SPI_CR2_ERRIE) != 0U && (sr & (SPI_SR_OVR | SPI_SR_MODF)) != 0U) {
    // A bus error ends the transfer; nobody is told but the error code.
    hspi->ErrorCode = (sr & SPI_SR_OVR) != 0U ? HAL_SPI_ERROR_OVR : HAL_SPI_ERROR_FLAG;
    if ((sr & SPI_SR_MODF) != 0U) {
      // cppcheck-suppress selfAssignment
      spi->CR1 = spi->CR1;  // MODF clears by the SR read above and a CR1 write
    }
    finish(hspi);
    return;
  }
  if ((cr2 & SPI_CR2_RXNEIE) != 0U && (sr & SPI_SR_RXNE) != 0U) {
    const auto byte = static_cast<std::uint8_t>(spi->DR);
    if (hspi->RxXferCount != 0U) {
      if (hspi->pRxBuffPtr != nullptr) {
        *hspi->pRxBuffPtr++ = byte;
      }
      hspi->RxXferCount = static_cast<std::uint16_t>(hspi->RxXferCount - 1U);
    }
    if (hspi->RxXferCount == 0U) {
      finish(hspi);
      return;
    }
  }
  if ((cr2 & SPI_CR2_TXEIE) != 0U && (sr & SPI_SR_TXE) != 0U) {
    if (hspi->TxXferCount != 0U) {
      spi->DR = *hspi->pTxBuffPtr++;
      hspi->TxXferCount = static_cast<std::uint16_t>(hspi->TxXferCount - 1U);
    }
    if (hspi->TxXferCount == 0U) {
      spi->CR2 = spi->CR2 & ~SPI_CR2_TXEIE;
    }
  }
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(const SPI_HandleTypeDef* hspi) {
  return hspi->State;
}

}  // extern "C"
