import { ChevronUp, LogIn, LogOut } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { accountInitial, accountName, formatCredits, planKey } from "./accountView";
import type { AccountState } from "./useAccount";

function Avatar({ image, name }: { image: string | null | undefined; name: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const showImage = Boolean(image) && failed !== image;
  return (
    <span
      aria-hidden="true"
      className="flex size-8 shrink-0 items-center justify-center overflow-hidden rounded-full bg-brand font-semibold text-brand-ink"
    >
      {showImage ? (
        <img src={image ?? ""} alt="" className="size-full object-cover" onError={() => setFailed(image ?? null)} />
      ) : (
        accountInitial(name)
      )}
    </span>
  );
}

/** The account at the bottom of the controls panel; sign-out only while no session runs. */
export function AccountPanel({ account, signOutAllowed }: { account: AccountState; signOutAllowed: boolean }) {
  const { t, i18n } = useTranslation();
  const [unavailableShown, setUnavailableShown] = useState(false);
  const errorText =
    account.error !== null && !account.waiting ? (
      <p role="alert" className="mt-2 text-xs text-destructive">
        {t("studio.account.error")}
      </p>
    ) : null;

  if (!account.user) {
    return (
      <div data-testid="account-panel" className="border-t border-border bg-surface p-3">
        <button
          type="button"
          disabled={account.loading}
          onClick={() => (account.unavailable ? setUnavailableShown(true) : account.start())}
          className="inline-flex h-9 w-full items-center justify-center gap-2 rounded-md bg-brand px-3 text-sm font-medium text-brand-ink outline-none hover:brightness-95 focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
        >
          <LogIn className="size-4" aria-hidden="true" />
          {account.loading ? t("studio.account.loading") : t("studio.account.signIn")}
        </button>
        {account.unavailable && unavailableShown && (
          <p role="status" className="mt-2 text-xs text-muted-foreground">
            {t("studio.account.signInUnavailable")}
          </p>
        )}
        {errorText}
      </div>
    );
  }

  const name = accountName(account.user);
  const creditText =
    account.credits === null
      ? t("studio.account.creditsUnavailable")
      : t("studio.account.credits", { credits: formatCredits(account.credits, i18n.language) });
  const row = (
    <>
      <Avatar image={account.user.image} name={name} />
      <span className="flex min-w-0 flex-1 flex-col text-start">
        <span className="truncate font-medium">{name}</span>
        <span className="truncate text-xs text-muted-foreground">{t(planKey(account.plan))}</span>
      </span>
      <span title={creditText} className="shrink-0 text-xs text-muted-foreground">
        {creditText}
      </span>
    </>
  );

  return (
    <div data-testid="account-panel" className="border-t border-border bg-surface p-3">
      {signOutAllowed ? (
        <DropdownMenu.Root>
          <DropdownMenu.Trigger
            aria-label={t("studio.account.open", { name })}
            className="flex w-full items-center gap-2 rounded-md p-1.5 outline-none hover:bg-[var(--action)] focus-visible:ring-2 focus-visible:ring-ring"
          >
            {row}
            <ChevronUp className="size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content
              side="top"
              align="end"
              sideOffset={6}
              className="z-50 min-w-40 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md"
            >
              <DropdownMenu.Item
                onSelect={account.logout}
                className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground"
              >
                <LogOut className="size-4" aria-hidden="true" />
                {t("studio.account.signOut")}
              </DropdownMenu.Item>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      ) : (
        <div role="group" aria-label={t("studio.account.label", { name })} className="flex items-center gap-2 p-1.5">
          {row}
        </div>
      )}
      {errorText}
    </div>
  );
}
